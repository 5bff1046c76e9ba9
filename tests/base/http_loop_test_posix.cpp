// Kept connections parked between requests: many of them are served by a
// few threads, and a client that sends half a request holds none.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/http.h"
#include "tests/support/eventually.h"

using namespace kv;
using namespace std::chrono_literals;

namespace {

struct loopServer {
  httpServer srv;
  std::jthread th;
  explicit loopServer(httpServer::options o = {}) : srv(std::move(o)) {}
  void start() {
    ASSERT_TRUE(srv.listen());
    th = std::jthread([this](std::stop_token st) { srv.serve(st); });
  }
};

size_t threadsNow() {
  size_t n = 0;
  for ([[maybe_unused]] auto& t : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// One kept connection written and read with plain blocking calls.
struct keptConn {
  asio::io_context ioc;
  tcp::socket s{ioc};
  std::string pending;
  explicit keptConn(uint16_t port) { s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)); }
  void send(std::string_view b) { asio::write(s, asio::buffer(b.data(), b.size())); }
  // One answer whose body is known to end with a line feed; empty when the
  // connection ended first.
  std::string answer() {
    char b[4096];
    for (;;) {
      auto head = pending.find("\r\n\r\n");
      if (head != std::string::npos) {
        auto nl = pending.find('\n', head + 4);
        if (nl != std::string::npos) {
          std::string out = pending.substr(0, nl + 1);
          pending.erase(0, nl + 1);
          return out;
        }
      }
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(b), ec);
      if (ec) return "";
      pending.append(b, n);
    }
  }
};

}  // namespace

// 48 connections ask at once, five times over, each kept open between its
// requests: a thread per connection would answer from 48 threads.
TEST(HttpLoop, ManyKeptConnectionsAreServedByAFewThreads) {
  loopServer t;
  std::mutex mu;
  std::set<std::thread::id> served;
  t.srv.handle("/t", [&](httpRequest& r, httpExchange&) {
    std::lock_guard lk(mu);
    served.insert(std::this_thread::get_id());
    return httpResponse::text(200, "conn " + std::to_string(r.connID));
  });
  t.start();
  std::vector<std::unique_ptr<keptConn>> conns;
  for (int i = 0; i < 48; i++) conns.push_back(std::make_unique<keptConn>(t.srv.port()));
  std::vector<std::string> first(conns.size());
  for (int round = 0; round < 5; round++) {
    for (auto& c : conns) c->send("GET /t HTTP/1.1\r\nHost: x\r\n\r\n");
    for (size_t i = 0; i < conns.size(); i++) {
      auto a = conns[i]->answer();
      ASSERT_TRUE(a.starts_with("HTTP/1.1 200")) << round << ": " << a;
      auto body = a.substr(a.find("\r\n\r\n") + 4);
      // Still the same connection on the server's side.
      if (round == 0) first[i] = body;
      EXPECT_EQ(body, first[i]);
    }
  }
  EXPECT_EQ(t.srv.activeConnections(), 48u);
  // About one worker a core; a few more when a request outlasted a tick.
  EXPECT_LE(served.size(), 20u);
}

// Clients that send half a request head and go quiet hold no thread while
// they wait, others are answered meanwhile, and each half is closed once
// the head's time is up.
TEST(HttpLoop, HalfARequestHoldsNoWorker) {
  httpServer::options o;
  o.headerTimeout = 1500ms;
  loopServer t(o);
  t.srv.handle("/t", [](httpRequest&, httpExchange&) { return httpResponse::text(200, "ok"); });
  t.start();
  keptConn warm(t.srv.port());  // the pool's first workers start here
  warm.send("GET /t HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(warm.answer().starts_with("HTTP/1.1 200"));
  size_t before = threadsNow();
  std::vector<std::unique_ptr<keptConn>> halves;
  for (int i = 0; i < 32; i++) {
    halves.push_back(std::make_unique<keptConn>(t.srv.port()));
    halves.back()->send("GET /t HTTP/1.1\r\nHost:");
  }
  ASSERT_TRUE(test::eventually([&] { return t.srv.activeConnections() == 33; }));
  for (int i = 0; i < 20; i++) {
    warm.send("GET /t HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(warm.answer().starts_with("HTTP/1.1 200")) << i;
  }
  EXPECT_LT(threadsNow(), before + 8);
  // The halves end at their deadline with nothing said; the kept one was
  // busy until just now and stays.
  for (auto& h : halves) EXPECT_EQ(h->answer(), "");
  EXPECT_TRUE(test::eventually([&] { return t.srv.activeConnections() <= 1; }));
}
