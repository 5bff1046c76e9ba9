#include "core/app.h"

#include <algorithm>

#include "base/log.h"
#include "core/account.h"
#include "core/discovery.h"
#include "core/peer.h"
#include "core/peerapi.h"

namespace kv {

wakeup& stateChangeSignal() {
  static wakeup w;
  return w;
}

void kickHeartbeat() { stateChangeSignal().notify(); }

App::App(Config c, int p, int ui, appServices s, peerServices h)
    : cfg(std::move(c)),
      port(p),
      uiPort(ui),
      svc(std::move(s)),
      factsTick(svc.clock, selfFactsPeriod),
      handlers(std::move(h)),
      replay_(16384, svc.replay),
      samplesSeen_(16384, samplesFiles(svc.replay)) {}

App::~App() { stop(); }

std::unique_ptr<App> newApp(Config cfg, int port, int uiPort, appServices svc, peerServices handlers) {
  auto a = std::make_unique<App>(std::move(cfg), port, uiPort, std::move(svc), std::move(handlers));
  a->svc.neighbours->publishPCScreen(a->cfg.pcScreen);
  std::string secret = a->svc.neighbours->loadSecret();
  std::pair<std::string, std::string> cred = a->svc.neighbours->loadShareCred();
  std::lock_guard lk(a->mu);
  a->secret = std::move(secret);
  a->shareUser = std::move(cred.first);
  a->sharePass = std::move(cred.second);
  return a;
}

std::unique_ptr<App> newApp(Config cfg, int port, int uiPort) {
  return newApp(std::move(cfg), port, uiPort, defaultServices(systemClock(), std::make_shared<systemAppNetwork>()));
}

appTask afterDelay(std::chrono::milliseconds wait, appTask t) {
  return [wait, t = std::move(t)](App& a, std::stop_token stop) {
    if (a.clock().sleepFor(wait, stop)) t(a, stop);
  };
}

void App::wake() { kick.notify(); }

std::string App::pairedKey() const {
  std::lock_guard lk(mu);
  return cfg.peer ? cfg.pairKey : std::string();
}

std::optional<macSend> App::toMac() const {
  std::lock_guard lk(mu);
  return toMacLocked(addr);
}

std::optional<macSend> App::toMacLocked(const std::string& host) const {
  if (!cfg.peer) return std::nullopt;
  return macSend{cfg.pairKey, host, cfg.peer->port, svc.clock.unixSeconds()};
}

void App::setShareCred(const std::string& user, const std::string& pass) {
  std::lock_guard lk(mu);
  shareUser = user;
  sharePass = pass;
}

appSnapshot App::snapshot() const {
  std::lock_guard lk(mu);
  appSnapshot s;
  s.cfg = cfg;
  s.port = port;
  s.uiPort = uiPort;
  s.pairCode = pairCode;
  s.pairExpiry = pairExpiry;
  s.seen = seen;
  s.ts = ts;
  s.hasSecret = !secret.empty();
  s.authFailed = authFailed;
  s.autoCred = autoCred;
  s.oneWay = oneWay;
  s.mode = mode;
  s.addr = addr;
  s.mounts = mounts;
  s.setupMsg = setupMsg;
  s.probeErr = probeErr;
  s.firstSetup = firstSetup;
  return s;
}

std::optional<macRequest> App::verifyMacRequest(const httpRequest& req, const signedRoute& route,
                                                std::initializer_list<std::string_view> fields) {
  macRequest m;
  if (!pairedMac(m)) return std::nullopt;
  const std::string ts = req.headers.get("X-TQ-TS");
  std::string text(route.label);
  text += ts;
  for (std::string_view f : fields) {
    text += '|';
    text += f;
  }
  m.now = svc.clock.unixSeconds();
  if (!validSigned(m.key, ts, req.headers.get("X-TQ-Sig"), text, m.now, route.window, true)) return std::nullopt;
  m.ts = parseTS(ts);
  m.from = req.remoteIP;
  if (!admitSignature(m, req, route.label, route.window, route.repeatable)) return std::nullopt;
  return m;
}

result<void> App::updateConfig(const std::function<void(Config&)>& fn) {
  return changeAndSave([&fn](App& a) {
    fn(a.cfg);
    return true;
  });
}

void App::amendConfig(const std::function<void(Config&)>& fn) {
  std::lock_guard lk(mu);
  fn(cfg);
}

result<void> App::changeAndSave(const std::function<bool(App&)>& fn) {
  std::lock_guard order(saveMu_);
  Config before, copy;
  {
    std::lock_guard lk(mu);
    before = cfg;
    if (!fn(*this)) return {};
    copy = cfg;
  }
  auto saved = copy.save();
  if (!saved) {
    // Not on the disk, so not in memory either: a restart must change nothing.
    std::lock_guard lk(mu);
    if (cfg == copy) cfg = std::move(before);
  }
  return saved;
}

std::string App::loginSecret() const {
  std::lock_guard lk(mu);
  return secret;
}

result<void> App::saveLogin(const std::string& user, const std::string& password) {
  std::string before;
  auto saved = changeAndSave([&](App& a) {
    before = a.secret;
    const bool changed = a.cfg.loginUser != user;
    a.cfg.loginUser = user;
    a.secret = password;
    a.authFailed = false;
    a.fails = 0;
    a.retryAfter = steadyTime{};
    return changed;  // the password itself is the caller's file
  });
  if (!saved) {
    std::lock_guard lk(mu);
    if (secret == password) secret = std::move(before);
  }
  return saved;
}

result<void> App::setAutoMount(bool on) {
  return changeAndSave([on](App& a) {
    a.cfg.autoMount = on;
    if (on) {
      a.fails = 0;
      a.retryAfter = steadyTime{};
    }
    return true;
  });
}

void App::retryNow() {
  std::lock_guard lk(mu);
  fails = 0;
  retryAfter = steadyTime{};
}

void App::setSetupMsg(const std::string& text) {
  std::lock_guard lk(mu);
  setupMsg = text;
}

void App::endFirstSetup() { setFirstSetup(false); }

void App::setFirstSetup(bool on) {
  std::lock_guard lk(mu);
  firstSetup = on;
}

int App::peerPort() const {
  std::lock_guard lk(mu);
  return port;
}

void App::notePeerPort(int p) {
  std::lock_guard lk(mu);
  port = p;
}

bool App::queueForPeer(peerMsg m) {
  const long long now = svc.clock.unixSeconds();
  std::lock_guard lk(mu);
  return fileOutbox(outbox, std::move(m), now);
}

void App::keepNewestQueued(std::string_view kind) {
  std::lock_guard lk(mu);
  auto newest = std::find_if(outbox.rbegin(), outbox.rend(), [kind](const peerMsg& m) { return m.kind == kind; });
  if (newest == outbox.rend()) return;
  const peerMsg* keep = &*newest;
  std::erase_if(outbox, [kind, keep](const peerMsg& m) { return m.kind == kind && &m != keep; });
}

void App::startTask(const appTask& t) {
  if (!t) return;
  threads_.emplace_back([this, t, stop = done_.token()] { t(*this, stop); });
}

void App::run() {
  if (started_) return;
  started_ = true;
  // First, so the facts are in before the peer server's first answer.
  startTask([](App& a, std::stop_token stop) { a.keepFactsFresh(stop); });
  for (const appTask& t : svc.tasks.list) startTask(t);
  startTask([](App& a, std::stop_token stop) { a.autoPairLoop(stop); });
  startTask([](App& a, std::stop_token stop) { a.loop(stop); });
}

void App::stop() {
  done_.close();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

appServices defaultServices(Clock& clock, std::shared_ptr<appNetwork> net) {
  appServices s{.clock = clock,
                .net = std::move(net),
                .neighbours = std::make_shared<appNeighboursNotBuilt>(),
                .drv = std::make_shared<drivesNotBuilt>()};
  addDiscoveryTasks(s.tasks);
  s.tasks.add([](App& a, std::stop_token stop) { a.servePeer(stop); });
  return s;
}

}  // namespace kv
