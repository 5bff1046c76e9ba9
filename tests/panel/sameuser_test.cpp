// The same-user check on real loopback connections of this process.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "base/http.h"
#include "panel/sameuser.h"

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
    r.timeout = 5s;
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
