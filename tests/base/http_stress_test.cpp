// Many connections through the HTTP server and client: sequential and
// concurrent requests, slow clients cut off by the header time-out, and
// servers destroyed while connections are still open. Faults here show up as
// crashes or hangs, so the checks are plain: every answer arrives and is right.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/net.h"
#include "tests/support/eventually.h"

using namespace kv;
using namespace std::chrono_literals;

namespace {

struct stressServer {
  httpServer srv;
  std::jthread th;
  explicit stressServer(httpServer::options o = {}) : srv(std::move(o)) {
    srv.handle("/echo",
               [](httpRequest& r, httpExchange&) { return httpResponse::text(200, r.query("n") + "|" + r.body); });
    srv.handle("/big", [](httpRequest&, httpExchange&) { return httpResponse::text(200, std::string(200000, 'b')); });
  }
  void start() {
    ASSERT_TRUE(srv.listen());
    th = std::jthread([this](std::stop_token st) { srv.serve(st); });
  }
  std::string url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(srv.port()) + std::string(path);
  }
};

httpClientRequest get(std::string url, std::chrono::milliseconds timeout) {
  httpClientRequest rq;
  rq.url = std::move(url);
  rq.timeout = timeout;
  return rq;
}

// One request; the reply must be the echo of n and body.
void echoOnce(stressServer& s, int n, const std::string& body, std::atomic<int>& bad) {
  httpClientRequest rq;
  rq.method = body.empty() ? "GET" : "POST";
  rq.url = s.url("/echo?n=" + std::to_string(n));
  rq.body = body;
  rq.timeout = 10s;
  auto r = httpDo(rq);
  if (!r || r->status != 200 || r->body != std::to_string(n) + "|" + body + "\n") {
    ADD_FAILURE() << "request " << n << ": " << (r ? std::to_string(r->status) + " " + r->body : r.error().msg);
    bad++;
  }
}

// Opens a connection and sends half a header, then waits for the server to
// close it; returns whether the server closed it (rather than our own wait running out).
bool slowClient(uint16_t port) {
  auto c = dialTCP("127.0.0.1", port, 2s);
  if (!c) return false;
  (*c)->writeAll("GET /echo HTTP/1.1\r\nHost:");
  (*c)->setReadTimeout(5s);
  char b[64];
  auto n = (*c)->read(b, sizeof b);
  return !n && n.error().msg != "i/o timeout";
}

}  // namespace

TEST(HttpStress, ManySequentialAndConcurrentRequests) {
  stressServer s;
  s.start();
  std::atomic<int> bad = 0;
  for (int i = 0; i < 300 && bad == 0; i++) echoOnce(s, i, i % 3 ? "" : std::string(i * 7, 'x'), bad);
  std::vector<std::jthread> ts;
  for (int t = 0; t < 6; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20 && bad == 0; i++) echoOnce(s, t * 1000 + i, std::to_string(t), bad);
    });
  for (int t = 0; t < 2; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 5 && bad == 0; i++) {
        auto r = httpDo(get(s.url("/big"), 10s));
        if (!r || r->body.size() != 200001) bad++;
      }
    });
  ts.clear();
  EXPECT_EQ(bad, 0);
}

TEST(HttpStress, SlowClientsHitTheHeaderTimeoutWhileOthersAreServed) {
  httpServer::options o;
  o.headerTimeout = 150ms;
  stressServer s(o);
  s.start();
  std::atomic<int> bad = 0, closed = 0;
  std::vector<std::jthread> ts;
  for (int t = 0; t < 6; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 5; i++) closed += slowClient(s.srv.port());
    });
  for (int i = 0; i < 100 && bad == 0; i++) echoOnce(s, i, "", bad);
  ts.clear();
  EXPECT_EQ(closed, 30);
  EXPECT_EQ(bad, 0);
}

TEST(HttpStress, ServersDestroyedWithConnectionsOpen) {
  for (int round = 0; round < 25; round++) {
    std::vector<std::jthread> clients;
    {
      // Declared before the server, so it is gone right after the server is.
      auto state = std::make_unique<std::atomic<bool>>(false);
      std::atomic<bool>& inHandler = *state;
      httpServer::options o;
      o.headerTimeout = 2s;
      stressServer s(o);
      // The handler reads the test's state: the server must not run it after
      // it is gone.
      s.srv.handle("/slow", [&inHandler](httpRequest&, httpExchange&) {
        inHandler = true;
        std::this_thread::sleep_for(20ms);
        return httpResponse::text(200, inHandler ? "slow" : "?");
      });
      s.start();
      std::atomic<int> bad = 0;
      for (int i = 0; i < 5; i++) echoOnce(s, i, "", bad);
      EXPECT_EQ(bad, 0);
      std::string slowURL = s.url("/slow");
      uint16_t port = s.srv.port();
      clients.emplace_back([slowURL] { httpDo(get(slowURL, 3s)); });
      // An idle connection that never sends a byte, and one with half a header.
      clients.emplace_back([port] { slowClient(port); });
      clients.emplace_back([port] {
        auto c = dialTCP("127.0.0.1", port, 2s);
        if (c) {
          char b[8];
          (*c)->setReadTimeout(3s);
          (void)(*c)->read(b, sizeof b);
        }
      });
      if (round % 2) {
        test::eventually([&] { return inHandler.load(); }, 10s);
      }
      s.srv.stop();
      s.th = {};
    }
    clients.clear();
  }
}

TEST(HttpStress, TakenOverConnectionsOutliveTheirServer) {
  std::vector<std::unique_ptr<netConn>> kept;
  for (int round = 0; round < 20; round++) {
    std::mutex mu;
    {
      stressServer s;
      s.srv.handle(
          "/take",
          [&](httpRequest&, httpExchange& ex) {
            auto c = ex.takeOver();
            netConn& conn = *c;
            {
              std::lock_guard lk(mu);
              kept.push_back(std::move(c));
            }
            conn.writeAll("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
            return httpResponse{};
          },
          httpRouteOptions{.maxBody = 1 << 20, .deferBody = true});
      s.start();
      auto c = dialTCP("127.0.0.1", s.srv.port(), 2s);
      ASSERT_TRUE(c);
      ASSERT_TRUE((*c)->writeAll("GET /take HTTP/1.1\r\nHost: x\r\n\r\n"));
      (*c)->setReadTimeout(3s);
      char b[64];
      ASSERT_TRUE((*c)->read(b, sizeof b));
      {
        std::lock_guard lk(mu);
        kept.push_back(std::move(*c));
      }
      // A stop while the handler still runs would end its connection too.
      test::eventually([&] { return s.srv.activeConnections() == 0; });
    }
    // The server is gone; its taken-over connection still works.
    auto& ours = kept[kept.size() - 1];
    auto& theirs = kept[kept.size() - 2];
    ASSERT_TRUE(ours->writeAll("ping"));
    theirs->setReadTimeout(3s);
    char b[4];
    ASSERT_TRUE(readFull(*theirs, b, 4));
    EXPECT_EQ(std::string(b, 4), "ping");
  }
}

TEST(HttpStress, HandlerMayDestroyItsOwnServer) {
  auto srv = std::make_unique<httpServer>(httpServer::options{});
  std::atomic<bool> gone = false;
  srv->handle("/quit", [&](httpRequest&, httpExchange&) {
    srv.reset();
    gone = true;
    return httpResponse::text(200, "bye");
  });
  ASSERT_TRUE(srv->listen());
  uint16_t port = srv->port();
  std::jthread th([s = srv.get()](std::stop_token st) { s->serve(st); });
  // The server's end shuts the connection, so no reply comes; the handler
  // must still get past it at once rather than wait for itself.
  httpDo(get("http://127.0.0.1:" + std::to_string(port) + "/quit", 5s));
  EXPECT_TRUE(test::eventually([&] { return gone.load(); }));
  // The handler's own thread could not be joined by its server; it is
  // joined once it has ended.
  test::eventually([] { return httpServer::busyAfterStop() == 0; });
  EXPECT_EQ(httpServer::busyAfterStop(), 0u);
}
