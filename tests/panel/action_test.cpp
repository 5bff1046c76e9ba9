// The action wrapper and the reply writer, on a real server over loopback.
#include <gtest/gtest.h>

#include <thread>

#include "base/http.h"
#include "base/json.h"
#include "panel/ui.h"

using namespace kv;
using namespace std::chrono_literals;

namespace {

struct actionServer {
  httpServer srv{httpServer::options{}};
  std::jthread th;
  actionValues last;
  int calls = 0;

  actionServer() {
    postAction(srv, "/api/echo", [this](const actionValues& v) -> result<std::string> {
      last = v;
      calls++;
      if (valueOf(v, "fail") == "1") return fail("it <failed> & stopped");
      return "got " + valueOf(v, "a");
    });
    EXPECT_TRUE(srv.listen());
    th = std::jthread([this](std::stop_token st) { srv.serve(st); });
  }
  ~actionServer() { srv.stop(); }

  httpClientResponse call(const std::string& method, const std::string& body, const std::string& header = "1") {
    httpClientRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(srv.port()) + "/api/echo";
    if (!header.empty()) r.headers.set("X-Tesmora", header);
    r.body = body;
    r.timeout = 5s;
    auto res = httpDo(r);
    EXPECT_TRUE(res) << (res ? "" : res.error().msg);
    return res ? *res : httpClientResponse{};
  }
};

}  // namespace

TEST(PanelAction, HostRule) {
  struct {
    const char* host;
    bool ok;
  } cases[] = {
      {"127.0.0.1:47801", true},  {"localhost:47801", true},
      {"127.0.0.1:", true},       {"127.0.0.1", false},
      {"Localhost:47801", false}, {"LOCALHOST:1", false},
      {"[::1]:47801", false},     {"127.0.0.2:47801", false},
      {"localhost", false},       {"", false},
      {"evil.example:80", false}, {"127.0.0.1.evil:80", false},
  };
  for (auto& c : cases) EXPECT_EQ(panelHostAllowed(c.host), c.ok) << c.host;
}

TEST(PanelAction, MethodAndHeaderRules) {
  actionServer s;
  struct {
    const char* method;
    const char* header;
    int status;
  } cases[] = {
      {"POST", "1", 200},    {"GET", "1", 403},   {"PUT", "1", 403},   {"POST", "", 403},
      {"POST", "true", 403}, {"POST", "11", 403}, {"POST", " 1", 200},  // the header value is trimmed on the wire
  };
  for (auto& c : cases) {
    auto r = s.call(c.method, R"({"a":"x"})", c.header);
    EXPECT_EQ(r.status, c.status) << c.method << " [" << c.header << "]";
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n");
    }
  }
  EXPECT_EQ(s.calls, 2);
}

TEST(PanelAction, ReplyShapeAndEscaping) {
  actionServer s;
  auto ok = s.call("POST", R"({"a":"<b>&"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ok.body, "{\"msg\":\"got \\u003cb\\u003e\\u0026\",\"ok\":true}\n");
  EXPECT_TRUE(ok.headers.get("Access-Control-Allow-Origin").empty());

  auto bad = s.call("POST", R"({"fail":"1"})");
  EXPECT_EQ(bad.status, 200);  // a handler's failure is never an HTTP error
  EXPECT_EQ(bad.body, "{\"msg\":\"it \\u003cfailed\\u003e \\u0026 stopped\",\"ok\":false}\n");
}

TEST(PanelAction, BodyDecoding) {
  struct {
    const char* body;
    actionValues want;
  } cases[] = {
      {R"({"a":"1","b":"two"})", {{"a", "1"}, {"b", "two"}}},
      {R"({"a":5,"b":null,"c":"x","d":{"e":"f"}})", {{"a", ""}, {"b", ""}, {"c", "x"}, {"d", ""}}},
      {R"(["a","b"])", {}},
      {"not json", {}},
      {"", {}},
      {R"({"a":"1"} trailing words)", {{"a", "1"}}},  // one value is read, the rest ignored
      {R"({"a":"1")", {}},
      {R"({"u":"caf\u00e9 \ud83d\ude00"})", {{"u", "café 😀"}}},
  };
  for (auto& c : cases) EXPECT_EQ(decodeActionBody(c.body), c.want) << c.body;
}

TEST(PanelAction, BodyLimit) {
  actionServer s;
  // Just under the limit decodes; beyond it nothing is read and the handler
  // sees no values.
  std::string padded = R"({"a":")" + std::string(64 * 1024 - 12, 'x') + R"("})";
  ASSERT_LE(padded.size(), 64u * 1024);
  auto r1 = s.call("POST", padded);
  EXPECT_EQ(r1.status, 200);
  EXPECT_EQ(s.last.at("a").size(), 64u * 1024 - 12);

  std::string big = R"({"a":")" + std::string(70 * 1024, 'x') + R"("})";
  auto r2 = s.call("POST", big);
  EXPECT_EQ(r2.status, 200);
  EXPECT_EQ(r2.body, "{\"msg\":\"got \",\"ok\":true}\n");
  EXPECT_TRUE(s.last.empty());
}
