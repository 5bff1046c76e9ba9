// An App wired to fakes: a clock the test moves, drives in memory, a table of
// addresses that answer /v1/info and /v1/hello, and open SMB ports by host.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/env.h"
#include "base/tasks.h"
#include "core/app.h"
#include "core/sign.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_drives.h"
#include "tests/support/app_access.h"

namespace kv::rig {

inline const std::string macId = "mac0123456789abc";
inline const std::string pairKey = std::string(64, 'a');

// A settings folder of its own for each rig, so saves land somewhere we can read.
inline std::filesystem::path freshHome() {
  auto dir = std::filesystem::temp_directory_path() / ("kv-app-" + randHex(6));
  std::filesystem::create_directories(dir);
  setEnv("TESMORA_HOME", dir.string());
  return dir;
}

struct net {
  // What one address answers to /v1/info: an answer, or an error text.
  struct reply {
    std::optional<infoResp> info;
    std::string err = "dial tcp: connect: connection refused";
    std::function<void()> before;  // runs before the answer (to order or block answers)
  };
  std::mutex mu;
  std::map<std::string, reply> info;
  std::map<std::string, helloResp> hello;
  std::set<std::string> open445;
  // What an address answers to a direct message: by default one that
  // answers /v1/info is the Mac and seals a fresh resource sample; an entry
  // here answers instead (a device that is not the Mac).
  std::map<std::string, std::function<result<std::string>(const std::string& kind)>> msg;
  std::vector<std::string> asked;       // hosts asked for /v1/info, in call order
  std::vector<std::string> msgsTo;      // hosts sent a direct message, in call order
  std::vector<std::string> tcpChecked;  // hosts whose port 445 was tested
  std::vector<bool> keepAwake;
  int tsRuns = 0;
  tsState ts;
};

inline Peer macPeer(std::vector<std::string> hosts) {
  Peer p;
  p.id = macId;
  p.name = "Studio";
  p.os = "darwin";
  p.user = "anna";
  p.port = 47800;
  p.hosts = std::move(hosts);
  return p;
}

inline infoResp macInfo(std::vector<Share> shares = {}) {
  infoResp r;
  r.id = macId;
  r.name = "Studio";
  r.os = "darwin";
  r.user = "anna";
  r.port = 47800;
  r.shares = std::move(shares);
  return r;
}

// The Mac's answer to "deviceResources": its sample sealed under the pair key.
inline std::string macResources() {
  return dumpJSON(json{{"value", seal(pairKey, R"({"cpu":7.5,"memory":41,"processes":[]})")}});
}

// The network over a net: /v1/info and /v1/hello from its tables, port 445
// open for its hosts, the Tailscale runs and keep-awake requests noted; the
// pairing request goes out for real and the account service says "not
// signed in". Tests derive from it for calls of their own.
class rigNetwork : public appNetwork {
 public:
  explicit rigNetwork(std::shared_ptr<net> n) : n_(std::move(n)) {}
  tsState tailscale() override {
    std::lock_guard lk(n_->mu);
    ++n_->tsRuns;
    return n_->ts;
  }
  result<infoResp> fetchInfo(const macSend& to, const std::string&) override {
    const std::string& host = to.host;
    net::reply r;
    {
      std::lock_guard lk(n_->mu);
      n_->asked.push_back(host);
      if (auto it = n_->info.find(host); it != n_->info.end()) r = it->second;
    }
    if (r.before) r.before();
    if (r.info) return *r.info;
    return fail(r.err);
  }
  result<helloResp> fetchHello(const std::string& host, int) override {
    std::lock_guard lk(n_->mu);
    if (auto it = n_->hello.find(host); it != n_->hello.end()) return it->second;
    return fail("dial tcp " + host + ": connect: connection refused");
  }
  result<std::string> fetchMsg(const macSend& to, const std::string& kind, const std::string&) override {
    std::function<result<std::string>(const std::string&)> answer;
    bool mac = false;
    {
      std::lock_guard lk(n_->mu);
      n_->msgsTo.push_back(to.host);
      if (auto it = n_->msg.find(to.host); it != n_->msg.end()) answer = it->second;
      if (auto it = n_->info.find(to.host); it != n_->info.end()) mac = it->second.info.has_value();
    }
    if (answer) return answer(kind);
    if (!mac) return fail("dial tcp " + to.host + ": connect: connection refused");
    if (kind != "deviceResources") return std::string("{\"ok\":true}");
    return macResources();
  }
  result<httpClientResponse> http(const httpClientRequest& r) override { return httpDo(r); }
  bool tcpOpen(const std::string& host, int port, std::chrono::milliseconds) override {
    std::lock_guard lk(n_->mu);
    n_->tcpChecked.push_back(host);
    return port == 445 && n_->open445.count(host) > 0;
  }
  void keepAwake(bool on) override {
    std::lock_guard lk(n_->mu);
    n_->keepAwake.push_back(on);
  }
  result<json> accountCall(const std::string&, const json&, const std::string&) override {
    return fail("not signed in");
  }

 protected:
  std::shared_ptr<net> n_;
};

// A saved Mac password and no sharing account.
class savedSecret final : public appNeighboursNotBuilt {
 public:
  explicit savedSecret(std::string secret) : secret_(std::move(secret)) {}
  std::string loadSecret() override { return secret_; }

 private:
  std::string secret_;
};

struct appRig {
  fakeClock clock;
  std::shared_ptr<fakeDrives> drv = std::make_shared<fakeDrives>();
  std::shared_ptr<net> nw = std::make_shared<net>();
  kv::testing::envGuard homeBack{"TESMORA_HOME"};
  std::filesystem::path home = freshHome();
  std::unique_ptr<App> app;

  explicit appRig(std::optional<Peer> peer = std::nullopt, std::string secret = "pw") {
    Config c;
    c.deviceId = "pc00112233445566";
    c.deviceName = "Desk";
    c.peer = std::move(peer);
    if (c.peer) c.pairKey = pairKey;
    appServices s{.clock = clock,
                  .net = std::make_shared<rigNetwork>(nw),
                  .neighbours = std::make_shared<savedSecret>(std::move(secret)),
                  .drv = drv};
    app = newApp(std::move(c), 47800, 47801, std::move(s));
  }

  ~appRig() {
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  void answer(const std::string& host, infoResp r) {
    std::lock_guard lk(nw->mu);
    nw->info[host].info = std::move(r);
    nw->msg.erase(host);
  }
  // A device that answers /v1/info as info says, but holds no pair key:
  // its answer to a direct message is what says (by default a 404).
  void impostor(const std::string& host, infoResp info,
                std::function<result<std::string>(const std::string&)> says = {}) {
    if (!says) says = [](const std::string&) -> result<std::string> { return fail("http 404"); };
    std::lock_guard lk(nw->mu);
    nw->info[host].info = std::move(info);
    nw->msg[host] = std::move(says);
  }
  std::vector<std::string> msgsTo() {
    std::lock_guard lk(nw->mu);
    return nw->msgsTo;
  }
  void refuse(const std::string& host, std::string err) {
    std::lock_guard lk(nw->mu);
    nw->info[host] = net::reply{std::nullopt, std::move(err), {}};
  }
  void silence(const std::string& host) {
    std::lock_guard lk(nw->mu);
    nw->info.erase(host);
    nw->msg.erase(host);
  }
  void open445(const std::string& host) {
    std::lock_guard lk(nw->mu);
    nw->open445.insert(host);
  }
  std::vector<std::string> asked() {
    std::lock_guard lk(nw->mu);
    return nw->asked;
  }
  std::vector<bool> keepAwake() {
    std::lock_guard lk(nw->mu);
    return nw->keepAwake;
  }
  void clearNet() {
    std::lock_guard lk(nw->mu);
    nw->asked.clear();
    nw->msgsTo.clear();
    nw->tcpChecked.clear();
    nw->keepAwake.clear();
  }

  // Copies of App state under its lock.
  template <class F>
  auto locked(F f) {
    std::lock_guard lk(inside(*app).mu);
    return f(*app);
  }
  std::string mode() {
    return locked([](App& a) { return inside(a).mode; });
  }
  std::string addr() {
    return locked([](App& a) { return inside(a).addr; });
  }
  std::vector<MountState> mounts() {
    return locked([](App& a) { return inside(a).mounts; });
  }
  Peer peer() {
    return locked([](App& a) { return *inside(a).cfg.peer; });
  }
};

// Blocks callers until n of them are waiting at once, or a real-time limit
// passes (then lets them go and records the miss).
class gate {
 public:
  explicit gate(int n) : n_(n) {}
  void arrive() {
    std::unique_lock lk(mu_);
    if (++in_ >= n_) {
      met_ = true;
      cv_.notify_all();
      return;
    }
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return met_; });
  }
  bool met() {
    std::lock_guard lk(mu_);
    return met_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
  int in_ = 0;
  bool met_ = false;
};

}  // namespace kv::rig
