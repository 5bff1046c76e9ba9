#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/http.h"
#include "base/json.h"
#include "base/net.h"
#include "base/tasks.h"
#include "tests/support/eventually.h"
#include "tests/support/raw_http.h"

using namespace kv;
using namespace std::chrono_literals;

namespace {

// A server on a free loopback port, served on its own thread.
struct testServer {
  httpServer srv;
  std::jthread th;
  explicit testServer(httpServer::options o = {}) : srv(std::move(o)) {}
  void start() {
    EXPECT_TRUE(srv.listen());
    th = std::jthread([this](std::stop_token st) { srv.serve(st); });
  }
  std::string url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(srv.port()) + std::string(path);
  }
  ~testServer() { srv.stop(); }
};

using kv::testing::rawExchange;

}  // namespace

TEST(Http, RoutesExactAndPrefix) {
  testServer t;
  t.srv.handle("/v1/info", [](httpRequest& r, httpExchange&) { return httpResponse::text(200, "info " + r.method); });
  t.srv.handle("/v1/msg/", [](httpRequest& r, httpExchange&) {
    return httpResponse::text(200, r.path.substr(8) + "|" + r.query("a") + "|" + r.body);
  });
  t.srv.handle("/v1/msg/long/", [](httpRequest&, httpExchange&) { return httpResponse::text(200, "longest"); });
  t.start();
  struct {
    std::string method, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/v1/info", "", 200, "info GET\n"},
      {"POST", "/v1/msg/clip?a=x%20y", "hello", 200, "clip|x y|hello\n"},
      {"POST", "/v1/msg/long/x", "", 200, "longest\n"},
      {"GET", "/v1/info/", "", 404, "404 page not found\n"},
      {"GET", "/v1/msg", "", 404, "404 page not found\n"},
      {"GET", "/nothing", "", 404, "404 page not found\n"},
  };
  for (auto& c : cases) {
    httpClientRequest rq;
    rq.method = c.method;
    rq.url = t.url(c.path);
    rq.body = c.body;
    auto r = httpDo(rq);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.reply) << c.path;
  }
}

TEST(Http, BodyLimitAndFilter) {
  httpServer::options o;
  o.filter = [](const httpRequest& r) -> std::optional<httpResponse> {
    if (r.headers.get("X-Block") == "1") return httpResponse::text(403, "forbidden");
    return std::nullopt;
  };
  testServer t(o);
  t.srv.handle("/small",
               [](httpRequest& r, httpExchange&) { return httpResponse::text(200, std::to_string(r.body.size())); },
               {.maxBody = 10});
  t.start();
  httpClientRequest rq{.method = "POST", .url = t.url("/small"), .body = "0123456789"};
  EXPECT_EQ(httpDo(rq)->body, "10\n");
  rq.body = "01234567890";
  EXPECT_EQ(httpDo(rq)->status, 413);
  rq.body = "1";
  rq.headers.set("X-Block", "1");
  auto r = httpDo(rq);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, "forbidden\n");
}

// Bodies streamed both ways: the client reads its source a piece at a time
// (with a length or chunked), the handler gets the pieces as they come, and a
// source that ends before its length fails without a whole request.
TEST(Http, StreamedBodiesBothWays) {
  testServer t;
  std::atomic<size_t> largest{0};
  t.srv.handle("/up",
               [&](httpRequest&, httpExchange& ex) {
                 uint64_t sum = 0;
                 auto n = ex.streamBody([&](std::string_view piece) -> result<void> {
                   largest = std::max(largest.load(), piece.size());
                   for (unsigned char c : piece) sum += c;
                   return {};
                 });
                 if (!n) return httpResponse::text(500, n.error().msg);
                 return httpResponse::text(200, std::to_string(*n) + " " + std::to_string(sum));
               },
               {.deferBody = true});
  t.start();
  constexpr size_t total = 3 << 20;
  for (long long length : {static_cast<long long>(total), -1LL}) {
    size_t given = 0;
    httpClientRequest rq{.method = "POST", .url = t.url("/up")};
    rq.bodyLength = length;
    rq.bodySource = [&](char* buf, size_t n) -> result<size_t> {
      size_t k = std::min(n, total - given);
      for (size_t i = 0; i < k; i++) buf[i] = static_cast<char>((given + i) & 0xFF);
      given += k;
      return k;
    };
    auto r = httpDo(rq);
    ASSERT_TRUE(r) << r.error().msg;
    // Every byte value 0..255 appears total/256 times.
    EXPECT_EQ(r->body, std::to_string(total) + " " + std::to_string(uint64_t(total / 256) * (255 * 256 / 2)) + "\n")
        << length;
  }
  EXPECT_LE(largest.load(), size_t(256 << 10));

  httpClientRequest shortRq{.method = "POST", .url = t.url("/up")};
  shortRq.bodyLength = 10;
  shortRq.bodySource = [](char*, size_t) -> result<size_t> { return 0; };
  auto r = httpDo(shortRq);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "body shorter than its length");
}

TEST(Http, TakeOverSeesBytesSentRightAfterHeaders) {
  testServer t;
  std::string seen;
  t.srv.handle("/v1/stream",
               [&](httpRequest&, httpExchange& ex) {
                 auto c = ex.takeOver();
                 c->setReadTimeout(2s);
                 char buf[5];
                 EXPECT_TRUE(readFull(*c, buf, 5));
                 seen.assign(buf, 5);
                 c->writeAll("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nraw!");
                 c->close();
                 return httpResponse{};
               },
               {.deferBody = true});
  t.start();
  std::string out = rawExchange(t.srv.port(), "GET /v1/stream HTTP/1.1\r\nHost: x\r\n\r\nHELLO");
  EXPECT_EQ(seen, "HELLO");
  EXPECT_TRUE(out.ends_with("raw!")) << out;
}

TEST(Http, HeaderTimeoutClosesSlowClients) {
  httpServer::options o;
  o.headerTimeout = 200ms;
  testServer t(o);
  t.srv.handle("/", [](httpRequest&, httpExchange&) { return httpResponse::text(200, "ok"); });
  t.start();
  auto c = dialTCP("127.0.0.1", t.srv.port(), 2s);
  ASSERT_TRUE(c);
  (*c)->writeAll("GET / HTTP/1.1\r\nHost:");
  (*c)->setReadTimeout(3s);
  char b[16];
  auto n = (*c)->read(b, sizeof b);
  ASSERT_FALSE(n);  // closed by the server, not a reply and not our own time-out
  EXPECT_NE(n.error().msg, "i/o timeout");
}

TEST(Http, KeepAliveAndBadRequest) {
  testServer t;
  t.srv.handle("/a",
               [](httpRequest& r, httpExchange&) { return httpResponse::text(200, "A" + std::to_string(r.connID)); });
  t.start();
  const std::string twoOnOne =
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Both requests of a connection carry its number; the next connection has another.
  std::string two = rawExchange(t.srv.port(), twoOnOne);
  size_t first = two.find("A1\n"), second = two.find("A1\n", first + 1);
  EXPECT_NE(second, std::string::npos) << two;
  std::string next = rawExchange(t.srv.port(), twoOnOne);
  EXPECT_NE(next.find("A2\n"), std::string::npos) << next;
  EXPECT_EQ(next.find("A1\n"), std::string::npos) << next;
  std::string bad = rawExchange(t.srv.port(), "NOT HTTP AT ALL\r\n\r\n");
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 400")) << bad;
}

// A body framed in a way we would read differently from the client must
// not be taken for a request of its own: anything but one plain "chunked"
// is refused, and the connection ends.
TEST(Http, TransferEncodingOtherThanChunkedIsRefused) {
  httpServer::options o;
  o.responseHeaders.set("X-Frame-Options", "DENY");
  testServer t(o);
  int calls = 0;
  t.srv.handle("/a", [&](httpRequest& r, httpExchange&) {
    calls++;
    return httpResponse::text(200, "body=" + r.body);
  });
  t.start();
  const std::string smuggled = "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct {
    std::string te;
    bool ok;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", true},
      {"Transfer-Encoding: Chunked\r\n", true},
      {"Transfer-Encoding: chunked, identity\r\n", false},
      {"Transfer-Encoding: identity\r\n", false},
      {"Transfer-Encoding: gzip, chunked\r\n", false},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", false},
      {"Transfer-Encoding: \r\n", false},
  };
  for (auto& c : cases) {
    calls = 0;
    std::string req = "POST /a HTTP/1.1\r\nHost: x\r\n" + c.te + "\r\n";
    std::string body = c.ok ? "3\r\nabc\r\n0\r\n\r\n" : "";
    std::string out = rawExchange(t.srv.port(), req + body + smuggled, 1500ms);
    if (c.ok) {
      EXPECT_TRUE(out.starts_with("HTTP/1.1 200")) << c.te << out;
      EXPECT_NE(out.find("body=abc"), std::string::npos) << out;
      EXPECT_EQ(calls, 2) << c.te;  // the next request on the connection is a real one
    } else {
      EXPECT_TRUE(out.starts_with("HTTP/1.1 400")) << c.te << out;
      EXPECT_EQ(out.find("HTTP/1.1 200"), std::string::npos) << c.te << out;
      EXPECT_NE(out.find("X-Frame-Options: DENY"), std::string::npos) << out;  // the server's own errors too
      EXPECT_EQ(calls, 0) << c.te;
    }
  }
}

TEST(Http, ConcurrentSlowHandlerDoesNotBlockOthers) {
  testServer t;
  std::atomic<bool> release = false;
  t.srv.handle("/slow", [&](httpRequest&, httpExchange&) {
    while (!release) std::this_thread::sleep_for(5ms);
    return httpResponse::text(200, "slow");
  });
  t.srv.handle("/fast", [](httpRequest&, httpExchange&) { return httpResponse::text(200, "fast"); });
  t.start();
  std::thread slow([&] { httpDo({.url = t.url("/slow")}); });
  std::this_thread::sleep_for(20ms);
  auto r = httpDo({.url = t.url("/fast"), .timeout = 2s});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fast\n");
  release = true;
  slow.join();
}

// Handlers that hold their request (a long poll) or their connection (a
// stream written piece by piece), more of them than there are cores, while
// a plain request on another connection is still answered; the held ones
// then finish whole.
TEST(Http, HeldRequestsAndStreamsLeaveRoomForOthers) {
  for (bool takeOver : {false, true}) {
    SCOPED_TRACE(takeOver ? "stream" : "long poll");
    testServer t;
    doneLatch letGo;
    std::atomic<int> holding = 0;
    t.srv.handle("/held", [&](httpRequest&, httpExchange& ex) {
      if (!takeOver) {
        holding++;
        letGo.wait(30s);
        return httpResponse::text(200, "polled");
      }
      auto c = ex.takeOver();
      std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
      if (!c || !c->writeAll(head.data(), head.size())) return httpResponse{};
      holding++;
      for (int i = 0; i < 3; i++) {
        if (i == 2) letGo.wait(30s);
        if (!c->writeAll("piece;", 6)) break;
      }
      c->close();
      return httpResponse{};
    });
    t.srv.handle("/plain", [](httpRequest&, httpExchange&) { return httpResponse::text(200, "plain"); });
    t.start();
    const int held = static_cast<int>(std::thread::hardware_concurrency()) + 4;
    std::vector<std::jthread> clients;
    std::vector<std::string> got(held);
    for (int i = 0; i < held; i++)
      clients.emplace_back([&, i] {
        auto r = httpDo({.url = t.url("/held"), .timeout = 40s});
        got[i] = r ? r->body : r.error().msg;
      });
    ASSERT_TRUE(test::eventually([&] { return holding == held; }, 20s));
    auto r = httpDo({.url = t.url("/plain"), .timeout = 10s});
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->body, "plain\n");
    letGo.close();
    clients.clear();
    for (auto& g : got) EXPECT_EQ(g, takeOver ? "piece;piece;piece;" : "polled\n");
  }
}

// A kept connection that stays quiet after its answer is closed once the
// head time-out has passed.
TEST(Http, IdleKeptConnectionIsClosed) {
  httpServer::options o;
  o.headerTimeout = 300ms;
  testServer t(o);
  t.srv.handle("/", [](httpRequest&, httpExchange&) { return httpResponse::text(200, "ok"); });
  t.start();
  auto start = std::chrono::steady_clock::now();
  auto out = rawExchange(t.srv.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 20s);
  // The whole answer, then the server's close, long before our own wait
  // would have run out on a connection left open.
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200")) << out;
  EXPECT_TRUE(out.ends_with("ok\n")) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_TRUE(test::eventually([&] { return t.srv.activeConnections() == 0; }));
}

// Work that waits for the caller's answer runs once the answer is written:
// the client has the whole reply while that work still waits for it.
TEST(Http, AfterAnswerRunsOnceTheAnswerIsWritten) {
  testServer t;
  doneLatch clientHasIt;
  std::atomic<int> ran{0};
  std::atomic<bool> sawTheClient{false};
  t.srv.handle("/bye", [&](httpRequest&, httpExchange& ex) {
    ex.afterAnswer([&] {
      sawTheClient = clientHasIt.wait(10s);
      ran++;
    });
    return httpResponse::text(200, "bye");
  });
  t.srv.handle("/plain", [](httpRequest&, httpExchange&) { return httpResponse::text(200, "plain"); });
  t.start();
  auto r = httpDo({.url = t.url("/bye"), .timeout = 5s});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->body, "bye\n");
  clientHasIt.close();
  ASSERT_TRUE(test::eventually([&] { return ran.load() == 1; }));
  EXPECT_TRUE(sawTheClient.load());
  auto p = httpDo({.url = t.url("/plain")});
  ASSERT_TRUE(p);
  EXPECT_EQ(ran.load(), 1);
}

TEST(Json, KeysFoundWithoutRegardToCase) {
  auto j = parseJSON(R"({"Version":"a","ARTIFACTS":{},"file":"exact","FILE":"other"})");
  ASSERT_TRUE(j);
  auto v = findNoCase(*j, "version");
  ASSERT_NE(v, j->cend());
  EXPECT_EQ(*v, "a");
  EXPECT_NE(findNoCase(*j, "artifacts"), j->cend());
  EXPECT_EQ(*findNoCase(*j, "file"), "exact");
  EXPECT_EQ(findNoCase(*j, "sha256"), j->cend());
  EXPECT_EQ(findNoCase(*j, "versio"), j->cend());
  const json list = json::array();
  EXPECT_EQ(findNoCase(list, "x"), list.cend());
}

// A handler that does not end when its server goes: the destructor gives
// up after its wait, and the thread is joined once the handler returns.
TEST(Http, HandlerBusyPastStopIsJoinedOnceItEnds) {
  doneLatch letGo;
  std::atomic<bool> inside = false;
  std::jthread client;
  {
    httpServer::options o;
    o.stopWait = 50ms;
    testServer t(o);
    t.srv.handle("/stuck", [&](httpRequest&, httpExchange&) {
      inside = true;
      letGo.wait(60s);
      return httpResponse::text(200, "late");
    });
    t.start();
    client = std::jthread([url = t.url("/stuck")] { httpDo({.url = url, .timeout = 30s}); });
    ASSERT_TRUE(test::eventually([&] { return inside.load(); }));
  }
  EXPECT_GE(httpServer::busyAfterStop(), 1u);
  letGo.close();
  test::eventually([] { return httpServer::busyAfterStop() == 0; });
  EXPECT_EQ(httpServer::busyAfterStop(), 0u);
}

TEST(Http, ClientTimeoutAndReplyCap) {
  testServer t;
  t.srv.handle("/big", [](httpRequest&, httpExchange&) { return httpResponse::text(200, std::string(5000, 'x')); });
  t.srv.handle("/hang", [](httpRequest&, httpExchange& ex) {
    auto c = ex.takeOver();
    std::this_thread::sleep_for(600ms);
    return httpResponse{};
  });
  t.start();
  auto big = httpDo({.url = t.url("/big"), .maxReply = 1000});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().msg.find("too large"), std::string::npos);
  auto hang = httpDo({.url = t.url("/hang"), .timeout = 200ms});
  ASSERT_FALSE(hang);
  EXPECT_NE(hang.error().msg.find("Timeout"), std::string::npos) << hang.error().msg;
  // Nothing listens here: a closed port fails quickly.
  auto dead = httpDo({.url = "http://127.0.0.1:1/x", .timeout = 2s});
  EXPECT_FALSE(dead);
}

namespace {

// A raw connection from a loopback address of the test's choosing, so one
// machine can play several devices.
struct rawFrom {
  asio::io_context ioc;
  tcp::socket s{ioc};
  rawFrom(const char* from, uint16_t port) {
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(std::string_view b) { asio::write(s, asio::buffer(b.data(), b.size())); }
  // Everything until the server closes (or wait passes: then "TIMEOUT").
  std::string readToEnd(std::chrono::milliseconds wait = 10s) {
    std::string out;
    s.non_blocking(true);
    auto until = std::chrono::steady_clock::now() + wait;
    char b[4096];
    for (;;) {
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(b), ec);
      if (!ec) {
        out.append(b, n);
        continue;
      }
      if (ec != asio::error::would_block) return out;
      if (std::chrono::steady_clock::now() > until) return out + "TIMEOUT";
      std::this_thread::sleep_for(5ms);
    }
  }
};

using kv::test::eventually;

}  // namespace

// One address cannot take more than its share of the connections, and the
// last slots are kept for the preferred addresses however many others come.
TEST(Http, ConnectionsPerSourceAndReservedRoom) {
  httpServer::options o;
  o.maxConns = 8;
  o.maxConnsPerSource = 3;
  o.reservedConns = 2;
  struct byAddress final : httpAdmission {
    verdict admit(const std::string& ip, uint16_t) override { return {ip, ip == "127.0.0.3"}; }
  };
  o.admission = std::make_shared<byAddress>();
  o.headerTimeout = 20s;
  o.bodyTimeout = 20s;
  testServer t(o);
  t.srv.handle("/", [](httpRequest& r, httpExchange&) { return httpResponse::text(200, "got " + r.body); });
  t.start();
  const std::string held = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab";
  const std::string quick = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  std::vector<std::unique_ptr<rawFrom>> holders;
  for (int i = 0; i < 4; i++) {
    holders.push_back(std::make_unique<rawFrom>("127.0.0.2", t.srv.port()));
    holders.back()->send(held);
  }
  ASSERT_TRUE(eventually([&] { return t.srv.activeConnections() == 3; }));
  // The fourth from the same address is turned away at once, with nothing said.
  EXPECT_EQ(holders[3]->readToEnd(), "");
  EXPECT_EQ(t.srv.activeConnections(), 3u);

  // Another address still gets in, until only the reserved room is left.
  rawFrom other("127.0.0.4", t.srv.port());
  other.send(quick);
  EXPECT_EQ(other.readToEnd().substr(0, 12), "HTTP/1.1 200");
  // Its connection is counted until the server has finished with it, which
  // can be a moment after the reply has been read.
  ASSERT_TRUE(eventually([&] { return t.srv.activeConnections() == 3; }));
  for (int i = 0; i < 3; i++) {
    holders.push_back(std::make_unique<rawFrom>("127.0.0.5", t.srv.port()));
    holders.back()->send(held);
  }
  ASSERT_TRUE(eventually([&] { return t.srv.activeConnections() == 6; }));
  rawFrom late("127.0.0.4", t.srv.port());
  late.send(quick);
  EXPECT_FALSE(late.readToEnd().starts_with("HTTP/1.1 200"));
  for (int i = 0; i < 2; i++) {
    rawFrom mac("127.0.0.3", t.srv.port());
    mac.send(quick);
    EXPECT_EQ(mac.readToEnd().substr(0, 12), "HTTP/1.1 200") << i;
  }
  for (auto& h : holders) h->s.close();
}

// A client that pipelines requests back to back is served a few at a time:
// one more connection, opened while 24 such floods are under way, each with
// all its requests already in, is answered long before any of them has had
// half of its answers.
TEST(Http, PipelinedFloodsDoNotStarveAnotherConnection) {
  // Before the server: its handlers may still run while it stops.
  std::mutex mu;
  std::map<uint64_t, int> served;
  std::atomic<int> total{0};
  int mostAtVictim = -1;
  std::atomic<bool> gate{false};
  // The floods are taken in only once all their requests have been sent.
  struct gated final : httpAdmission {
    std::atomic<bool>& gate;
    explicit gated(std::atomic<bool>& g) : gate(g) {}
    verdict admit(const std::string& ip, uint16_t) override {
      for (int i = 0; ip == "127.0.0.2" && !gate && i < 10000; i++) std::this_thread::sleep_for(1ms);
      return {ip, false};
    }
  };
  httpServer::options o;
  o.admission = std::make_shared<gated>(gate);
  testServer t(o);
  t.srv.handle("/f", [&](httpRequest& r, httpExchange&) {
    {
      std::lock_guard lk(mu);
      served[r.connID]++;
    }
    total++;
    return httpResponse::text(200, "f");
  });
  t.srv.handle("/v", [&](httpRequest&, httpExchange&) {
    std::lock_guard lk(mu);
    for (auto& [id, n] : served) mostAtVictim = std::max(mostAtVictim, n);
    return httpResponse::text(200, "v");
  });
  t.start();
  // Small enough to lie whole in a connection's first receive window.
  constexpr int floods = 24, each = 1800;
  std::string blob;
  for (int i = 0; i < each; i++) blob += "GET /f HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<rawFrom>> conns;
  for (int i = 0; i < floods; i++) {
    conns.push_back(std::make_unique<rawFrom>("127.0.0.2", t.srv.port()));
    // Room for all of its answers: the server never waits to write.
    conns.back()->s.set_option(asio::socket_base::receive_buffer_size(1 << 20));
    conns.back()->s.set_option(asio::socket_base::send_buffer_size(1 << 20));
    conns.back()->send(blob);
  }
  gate = true;
  // Each flood reads its answers on a thread of its own.
  std::atomic<bool> stop{false};
  std::vector<std::jthread> pumps;
  for (auto& c : conns)
    pumps.emplace_back([&, s = &c->s] {
      s->non_blocking(true);
      char b[65536];
      while (!stop) {
        boost::system::error_code ec;
        size_t n = s->read_some(asio::buffer(b), ec);
        if (ec && ec != asio::error::would_block) return;
        if (n == 0) std::this_thread::sleep_for(1ms);
      }
    });
  ASSERT_TRUE(eventually([&] { return total >= floods * 8; }));
  rawFrom victim("127.0.0.3", t.srv.port());
  victim.send("GET /v HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(victim.readToEnd(30s).starts_with("HTTP/1.1 200"));
  stop = true;
  pumps.clear();
  std::lock_guard lk(mu);
  EXPECT_GE(mostAtVictim, 0);
  EXPECT_LT(mostAtVictim, each / 2);
}

// A request whose head came in time is served however long it then waits
// for a worker: with every worker held by 120 handlers that do not return,
// it waits well past its 50 ms head deadline.
TEST(Http, AHeadInTimeOutlivesItsDeadline) {
  std::atomic<bool> gate{false};
  struct gated final : httpAdmission {
    std::atomic<bool>& gate;
    explicit gated(std::atomic<bool>& g) : gate(g) {}
    verdict admit(const std::string& ip, uint16_t) override {
      // The late connection is taken in only once its head is there.
      for (int i = 0; ip == "127.0.0.9" && !gate && i < 10000; i++) std::this_thread::sleep_for(1ms);
      return {ip, false};
    }
  };
  httpServer::options o;
  o.headerTimeout = 50ms;
  o.maxConns = 256;
  o.admission = std::make_shared<gated>(gate);
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> holding{0};
  testServer t(o);
  t.srv.handle("/hold", [&](httpRequest&, httpExchange&) {
    holding++;
    std::unique_lock lk(mu);
    cv.wait_for(lk, 20s, [&] { return released; });
    return httpResponse::text(200, "held");
  });
  t.srv.handle("/late", [](httpRequest&, httpExchange&) { return httpResponse::text(200, "late"); });
  t.start();
  std::vector<std::unique_ptr<rawFrom>> holders;
  for (int i = 0; i < 120; i++) {
    holders.push_back(std::make_unique<rawFrom>("127.0.0.2", t.srv.port()));
    holders.back()->send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return holding >= 1; }));
  rawFrom late("127.0.0.9", t.srv.port());
  late.send("GET /late HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(100ms);  // the bytes cross loopback
  gate = true;
  auto answer = late.readToEnd(30s);
  {
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  for (auto& h : holders) EXPECT_TRUE(h->readToEnd(30s).starts_with("HTTP/1.1 200"));
}

// A connection thread that is done serves one of the next connections
// instead of ending: a new thread starts behind everything else the
// machine runs, whole milliseconds on a busy one.
TEST(Http, FinishedConnectionThreadsServeTheNextOnes) {
  testServer t;
  t.srv.handle("/n", [](httpRequest&, httpExchange&) {
    thread_local int served = 0;
    return httpResponse::text(200, std::to_string(++served));
  });
  t.start();
  bool reused = false;
  for (int i = 0; i < 200 && !reused; i++) {
    auto r = httpDo({.url = t.url("/n")});
    ASSERT_TRUE(r) << r.error().msg;
    reused = r->body != "1";
  }
  EXPECT_TRUE(reused);
  EXPECT_TRUE(eventually([&] { return t.srv.activeConnections() == 0; }));
}

// A body trickled a byte at a time ends with the body's allowance, long
// before it would have arrived.
TEST(Http, TrickledBodyEndsAtItsDeadline) {
  httpServer::options o;
  o.bodyTimeout = 1s;
  o.minBodyRate = 1 << 20;
  testServer t(o);
  bool called = false;
  t.srv.handle("/", [&](httpRequest&, httpExchange&) {
    called = true;
    return httpResponse::text(200, "ok");
  });
  t.start();
  rawFrom c("127.0.0.1", t.srv.port());
  c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  std::atomic<bool> closed{false};
  std::jthread trickle([&](std::stop_token st) {
    for (int i = 0; i < 1000 && !st.stop_requested() && !closed; i++) {
      boost::system::error_code ec;
      asio::write(c.s, asio::buffer("x", 1), ec);
      if (ec) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return t.srv.activeConnections() == 1; }));
  ASSERT_TRUE(eventually([&] { return t.srv.activeConnections() == 0; }, 15s));
  closed = true;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_FALSE(called);
}

TEST(Net, AddressHelpers) {
  EXPECT_EQ(joinHostPort("10.0.0.1", 47800), "10.0.0.1:47800");
  EXPECT_EQ(joinHostPort("fe80::1", 80), "[fe80::1]:80");
  auto hp = splitHostPort("[::1]:8080");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "::1");
  EXPECT_EQ(hp->second, 8080);
  for (const char* bad : {"host", "host:", "host:0", "host:65536", "a:b:c", "[::1]", "h:12x"})
    EXPECT_FALSE(splitHostPort(bad)) << bad;
  EXPECT_EQ(*parseIPv4("192.168.1.20"), 0xC0A80114u);
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", ""})
    EXPECT_FALSE(parseIPv4(bad)) << bad;
  EXPECT_EQ(formatIPv4(0x7f000001), "127.0.0.1");
  EXPECT_EQ(unmapIPv4("::ffff:8.8.8.8"), "8.8.8.8");
  EXPECT_EQ(unmapIPv4("::1"), "::1");
}

TEST(Json, OrderAndReaders) {
  json j;
  j["zeta"] = 1;
  j["alpha"] = "x";
  putOmitEmpty(j, "empty", std::string());
  putOmitEmpty(j, "flag", true);
  EXPECT_EQ(dumpJSON(j), R"({"zeta":1,"alpha":"x","flag":true})");
  auto p = parseJSON(R"({"n": 3, "f": 2.0, "s": "t", "b": false, "x": 1.5})");
  ASSERT_TRUE(p);
  int n = 0;
  long long f = 0, x = 7;
  bool b = true;
  EXPECT_TRUE(readInt(*p, "n", n));
  EXPECT_TRUE(readInt(*p, "f", f));
  EXPECT_FALSE(readInt(*p, "x", x));
  EXPECT_EQ(x, 7);
  EXPECT_TRUE(readBool(*p, "b", b));
  EXPECT_FALSE(b);
  EXPECT_EQ(getString(*p, "s"), "t");
  EXPECT_EQ(getString(*p, "n"), "");
  EXPECT_FALSE(parseJSON("{bad"));
  EXPECT_EQ(dumpJSON(json("\xff")), "\"\xEF\xBF\xBD\"");
}
