// A SYSTEM host on a free loopback port with fake handlers, and a client
// that trusts this test program as the host's executable.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/sameuser.h"
#include "base/taskgroup.h"
#include "base/tasks.h"
#include "base/tcplisten.h"
#include "systemhost/hostclient.h"
#include "systemhost/hostproto.h"
#include "tests/core/testutil.h"

namespace kv::testing {

inline const std::string goodToken = std::string(32, 'a') + std::string(32, '7');

class fakeHandlers final : public hostHandlers {
 public:
  std::string desktop = "Default";
  bool windowAnswer = true;
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::pair<char, std::string>> input;

  void note(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::string inputDesktopName() override { return desktop; }
  void hostInput(bufferedConn& c) override {
    note("input");
    char hdr[5];
    while (c.readFull(hdr, 5)) {
      uint32_t n = uint32_t(uint8_t(hdr[1])) << 24 | uint32_t(uint8_t(hdr[2])) << 16 | uint32_t(uint8_t(hdr[3])) << 8 |
                   uint8_t(hdr[4]);
      std::string p(n, '\0');
      if (!c.readFull(p.data(), n)) break;
      std::lock_guard lk(mu);
      input.emplace_back(hdr[0], p);
    }
  }
  void hostVideo(bufferedConn& c, const std::string& enc, int fps, int kbps) override {
    note("video " + enc + " " + std::to_string(fps) + " " + std::to_string(kbps));
    (void)c.writeAll("ok Default 9\nFLV");
  }
  bool hostWindowOp(const std::vector<std::string>& f) override {
    std::string s = "win";
    for (auto& x : f) s += " " + x;
    note(s);
    return windowAnswer;
  }
  bool hostKill(const std::string& pid, const std::string& exe) override {
    note("kill " + pid + "|" + exe);
    return true;
  }
  bool hostSaveAgent(const std::string& p, const std::string& remote, const std::string& local) override {
    if (saveAgent) return saveAgent(p, remote, local);
    note("agent " + p);
    return false;
  }
  std::function<bool(const std::string&, const std::string&, const std::string&)> saveAgent;
};

// Serves handleHostConn with token on a free port until destroyed.
class testHost {
 public:
  explicit testHost(std::string token = goodToken) : token_(std::move(token)) {
    auto l = tcpListener::listen("127.0.0.1", 0);
    if (l) l_ = std::move(*l);
    th_ = std::jthread([this](std::stop_token st) {
      taskGroup g;
      while (auto c = l_->accept(st)) {
        conns++;
        g.spawn([this, conn = std::shared_ptr<netConn>(std::move(*c))]() mutable {
          handleHostConn(std::make_unique<forward>(conn, this), token_, h);
        });
      }
    });
  }
  ~testHost() {
    th_.request_stop();
    th_.join();
  }
  uint16_t port() const { return l_->port(); }
  // Every byte the host read from its clients.
  std::string received() {
    std::lock_guard lk(rxMu_);
    return rx_;
  }
  fakeHandlers h;
  std::atomic<int> conns{0};

 private:
  struct forward final : netConn {
    forward(std::shared_ptr<netConn> c, testHost* host) : c(std::move(c)), host(host) {}
    std::shared_ptr<netConn> c;
    testHost* host;
    result<size_t> read(void* b, size_t n) override {
      auto r = c->read(b, n);
      if (r) {
        std::lock_guard lk(host->rxMu_);
        host->rx_.append(static_cast<const char*>(b), *r);
      }
      return r;
    }
    using netConn::writeAll;
    result<void> writeAll(const void* b, size_t n) override { return c->writeAll(b, n); }
    void setReadTimeout(std::chrono::milliseconds d) override { c->setReadTimeout(d); }
    void setWriteTimeout(std::chrono::milliseconds d) override { c->setWriteTimeout(d); }
    void close() override { c->close(); }
    std::string remoteAddr() const override { return c->remoteAddr(); }
    std::string localAddr() const override { return c->localAddr(); }
  };
  std::string token_;
  std::mutex rxMu_;
  std::string rx_;
  std::unique_ptr<tcpListener> l_;
  std::jthread th_;
};

// Listener facts that take whatever listens for the host, so a case can
// reach the token exchange itself wherever the listener's image cannot be
// read (Wine).
class trustingListeners final : public hostListenerFacts {
 public:
  std::vector<uint32_t> listenerPids(uint16_t) override { return {1}; }
  std::string imagePath(uint32_t) override { return "host"; }
  std::string ownerId(uint32_t) override { return ""; }
  bool samePath(const std::string&, const std::string&) override { return true; }
};

// A client of the host at port with the token file in dir.
inline hostClient::options clientOptions(const tempDir& dir, uint16_t port, const std::string& token = goodToken,
                                         Clock* clock = &systemClock()) {
  (void)writeFilePrivate(dir.path() / "host-token", token);
  hostClient::options o{.clock = *clock};
  o.tokenFile = dir.path() / "host-token";
  o.hostExe = selfPath();
  // The test's host runs as the test itself, not as SYSTEM.
  o.hostOwner = processUserId(static_cast<uint32_t>(currentProcessId()));
  o.port = port;
  o.listeners = systemListenerFacts();
  return o;
}

}  // namespace kv::testing
