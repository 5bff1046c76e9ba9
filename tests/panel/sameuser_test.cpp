// The same-user check on real loopback connections of this process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "base/env.h"
#include "base/http.h"
#include "base/process.h"
#include "base/selfexe.h"
#include "base/sameuser.h"

using namespace kv;
using namespace std::chrono_literals;

namespace {

// A server that answers 200 only to connections of our own user.
struct ownerServer {
  std::unique_ptr<httpServer> srv;
  std::jthread th;
  ownerServer() {
    httpServer::options o;
    o.filter = [this](const httpRequest& r) -> std::optional<httpResponse> {
      if (!sameUserPeer(r.remoteIP, r.remotePort, srv->port())) return httpResponse::text(403, "forbidden");
      return std::nullopt;
    };
    srv = std::make_unique<httpServer>(std::move(o));
    srv->handle("/", [](httpRequest&, httpExchange&) { return httpResponse::text(200, "mine"); });
    EXPECT_TRUE(srv->listen());
    th = std::jthread([this](std::stop_token st) { srv->serve(st); });
  }
  ~ownerServer() { srv->stop(); }
};

}  // namespace

TEST(SameUser, OwnConnectionPasses) {
  ownerServer s;
  for (int i = 0; i < 3; i++) {
    httpClientRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(s.srv->port()) + "/x";
    r.timeout = 60s;  // Wine reads the table slowly on a busy machine
    auto res = httpDo(r);
    ASSERT_TRUE(res) << res.error().msg;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "mine\n");
  }
}

TEST(SameUser, UnknownConnectionFails) {
  // No such connection: nobody to trust.
  EXPECT_FALSE(sameUserPeer("127.0.0.1", 1, 2));
  EXPECT_FALSE(sameUserPeer("not an address", 1, 2));
}

// Run as a child by OtherProcessOfOurUserPasses: one request to the port the
// parent names; the exit code says what came back.
TEST(SameUserChild, Client) {
  auto port = getEnv("KV_SAMEUSER_PORT");
  if (!port) GTEST_SKIP() << "only run as the child of OtherProcessOfOurUserPasses";
  httpClientRequest r;
  r.url = "http://127.0.0.1:" + *port + "/x";
  r.timeout = 60s;
  auto res = httpDo(r);
  std::_Exit(res && res->status == 200 ? 0 : res ? 3 : 4);
}

TEST(SameUser, OtherProcessOfOurUserPasses) {
  // Another process of the same user: the table's owner is not us, so the
  // check goes through that process's user.
  ownerServer s;
  processSpec p;
  p.exe = selfExecutable().string();
  p.args = {"--gtest_filter=SameUserChild.Client"};
  p.extraEnv = {{"KV_SAMEUSER_PORT", std::to_string(s.srv->port())}};
  auto out = runProcess(p, 120s);
  ASSERT_TRUE(out) << out.error().msg;
  EXPECT_EQ(out->exitCode, 0) << out->out << out->err;
}
