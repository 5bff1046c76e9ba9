#include "panel/ui.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/protect.h"
#include "base/trim.h"
#include "core/app.h"
#include "core/config.h"
#include "core/peer.h"
#include "panel/pagefiles.h"
#include "panel/remote_ui.h"
#include "panel/sameuser.h"
#include "panel/status.h"
#include "panel/window.h"

namespace kv {
namespace {

// Go-style decimal reading: an optional sign and digits only; anything else
// is 0, and a number beyond the 64-bit range is the nearest limit.
long long parseDecimal64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  unsigned long long v = 0;
  const unsigned long long limit = neg ? 1ULL << 63 : (1ULL << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    unsigned d = static_cast<unsigned>(c - '0');
    if (v > (limit - d) / 10) return neg ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
    v = v * 10 + d;
  }
  if (neg) return v == 1ULL << 63 ? std::numeric_limits<long long>::min() : -static_cast<long long>(v);
  return static_cast<long long>(v);
}

result<std::string> message(const result<void>& r, std::string ok = {}) {
  if (!r) return std::unexpected(r.error());
  return ok;
}

// Routes that keep the method and header rule without the action wrapper.
httpHandler postAndHeader(httpHandler h) {
  return [h = std::move(h)](httpRequest& req, httpExchange& ex) {
    if (req.method != "POST" || !panelHeaderOK(req)) return forbidden();
    return h(req, ex);
  };
}

httpResponse notAvailableReply(httpRequest&, httpExchange&) { return actionReply(fail(notAvailableYet)); }

std::atomic<long long>& defaultTestCap() {
  static std::atomic<long long> cap{0};
  return cap;
}

}  // namespace

uiServices defaultUIServices() {
  uiServices s;
  s.registerTerminal = [](httpServer& srv) {
    for (auto* r : {"/api/term/open", "/api/term/stream", "/api/term/input", "/api/term/close"})
      srv.handle(r, postAndHeader(notAvailableReply));
  };
  s.registerFiles = [](httpServer& srv) {
    httpRouteOptions ro;
    ro.deferBody = true;  // the file is not wanted yet: it is never read
    for (auto* r : {"/api/send", "/api/remote/sendfile"}) srv.handle(r, postAndHeader(notAvailableReply), ro);
  };
  s.uiClipImage = postAndHeader(notAvailableReply);
  // The remote routes and their status need the server's App: left empty
  // here, the panel server fills them with remoteUIFor(app).
  s.registerRemoteUI = nullptr;
  s.registerAccountUI = [](const postActionFn&) {};
  s.remoteState = nullptr;
  s.lanAddrs = [] { return lanAddrs(); };
  s.macZipPath = [](const std::string& arch) { return macZipPath(arch); };
  s.currentUser = currentUserShort;

  auto notYet = [](App&) -> result<std::string> { return fail(notAvailableYet); };
  s.runSetup = notYet;
  s.runUnsetup = notYet;
  s.setupEverything = notYet;
  s.uninstall = notYet;
  s.beginUpdate = notYet;
  s.setupApproved = [] { return false; };
  s.setupStep = [] { return std::string(); };
  s.setupStepCount = [] { return 0; };
  s.getAutostart = [] { return false; };
  s.setAutostart = [](bool) -> result<void> { return fail(notAvailableYet); };
  s.saveSecret = [](const std::string& text) { return saveProtected(configDir() / "secret.bin", text); };
  s.peekUpdate = [](App&) { return std::string(); };
  s.peekedUpdate = [] { return std::string(); };
  s.availableUpdate = [] { return std::string(); };

  s.gameModeActive = [] { return false; };
  s.gameModeReason = [] { return std::string(); };
  s.gameModeLeave = [] {};

  s.receivedFiles = [] { return json(nullptr); };
  s.revealReceived = [](const std::string&) -> result<void> { return fail(notAvailableYet); };
  s.clipHistory = [] { return json::array(); };
  s.clipText = [](long long) { return std::optional<std::string>(); };
  s.clipWrite = [](const std::string&) -> result<void> { return fail(notAvailableYet); };

  s.linkBudget = [] { return 0LL; };
  s.linkTestCap = [] { return defaultTestCap().load(); };
  s.setLinkTestCap = [](long long v) { defaultTestCap().store(v); };

  s.markStoppedOnPurpose = [] { (void)writeFilePrivate(configDir() / "stopped", "1"); };
  s.exitProcess = [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  };
  return s;
}

// ---- The server.

panelServer::panelServer(App& app, uiServices svc, uint16_t port)
    : app_(app), svc_(std::move(svc)), job_(std::make_shared<setupJobState>()) {
  httpServer::options o;
  o.bindAddr = "127.0.0.1";
  o.port = port;
  o.headerTimeout = std::chrono::seconds(5);
  o.filter = [this](const httpRequest& req) { return filter(req); };
  // No other site may lay any of our answers in a frame under its own
  // buttons; the page's own policy says the same among its other rules.
  o.responseHeaders.set("X-Frame-Options", "DENY");
  o.responseHeaders.set("Content-Security-Policy", "frame-ancestors 'none'");
  srv_ = std::make_unique<httpServer>(std::move(o));
  if (!svc_.registerRemoteUI || !svc_.remoteState) {
    auto remote = remoteUIFor(app_);
    if (!svc_.registerRemoteUI) svc_.registerRemoteUI = std::move(remote.registerRemoteUI);
    if (!svc_.remoteState) svc_.remoteState = std::move(remote.remoteState);
  }
  registerRoutes();
}

panelServer::~panelServer() { stop(); }

result<void> panelServer::listen() { return srv_->listen(); }
uint16_t panelServer::port() const { return srv_->port(); }
result<void> panelServer::serve(std::stop_token stop) { return srv_->serve(stop); }
void panelServer::stop() { srv_->stop(); }

std::optional<httpResponse> panelServer::filter(const httpRequest& req) const {
  if (!panelHostAllowed(req.host())) return forbidden();
  // Only the signed-in user's own programs may read the pairing code or
  // drive actions. The ping says nothing but "running", and the SYSTEM
  // launcher, another account, relies on it.
  if (req.path != "/api/ping" && !ownConnection(req)) return forbidden();
  return std::nullopt;
}

bool panelServer::ownConnection(const httpRequest& req) const {
  {
    std::lock_guard lk(ownMu_);
    if (ownConns_.contains(req.connID)) return true;
  }
  // A refusal is not remembered: the next request looks again.
  if (!sameUserPeer(req.remoteIP, req.remotePort, srv_->port())) return false;
  std::lock_guard lk(ownMu_);
  ownConns_.insert(req.connID);
  // Numbers only grow: the smallest belong to the oldest connections.
  while (ownConns_.size() > 256) ownConns_.erase(ownConns_.begin());
  return true;
}

void panelServer::action(const std::string& route, actionHandler h) { postAction(*srv_, route, std::move(h)); }

void panelServer::registerRoutes() {
  httpServer& s = *srv_;
  auto servePageFile = [](const std::string& path) {
    return [path](httpRequest&, httpExchange&) {
      auto f = pageFile(path);
      if (!f) return httpResponse::text(404, "404 page not found");
      httpResponse r;
      r.headers.set("Content-Type", std::string(f->contentType));
      r.headers.set("Cache-Control", std::string(f->cacheControl));
      r.body = std::string(f->bytes);
      return r;
    };
  };
  s.handle("/logo.png", servePageFile("/logo.png"));
  for (auto* p : {"/xterm.js", "/xterm.css"}) s.handle(p, servePageFile(p));
  svc_.registerTerminal(s);
  svc_.registerFiles(s);
  // "/" also catches every path no other route names.
  s.handle("/", [page = servePageFile("/")](httpRequest& req, httpExchange& ex) {
    if (req.path != "/") return httpResponse::text(404, "404 page not found");
    httpResponse r = page(req, ex);
    r.headers.set("Content-Security-Policy", std::string(pageSecurityPolicy()));
    return r;
  });
  s.handle("/api/ping", [](httpRequest&, httpExchange&) {
    httpResponse r;
    r.body = "tesmora";
    return r;
  });
  s.handle("/api/status", [this](httpRequest&, httpExchange&) { return writeJSON(uiStatus(app_, svc_, *job_)); });
  httpRouteOptions clipRoute;
  clipRoute.deferBody = true;  // the handler reads the picture through its own limit
  s.handle("/api/clip/image", svc_.uiClipImage, clipRoute);
  s.handle("/api/debug/link", [this](httpRequest& req, httpExchange&) { return uiDebugLink(req); });

  action("/api/pair/start", [this](const actionValues&) -> result<std::string> {
    app_.startPairCode();
    return std::string();
  });
  action("/api/pair/cancel", [this](const actionValues&) -> result<std::string> {
    app_.cancelPairCode();
    return std::string();
  });
  action("/api/pair/join", [this](const actionValues& v) { return uiPairJoin(v); });
  action("/api/unpair", [this](const actionValues&) { return uiUnpair(); });
  action("/api/password", [this](const actionValues& v) { return uiPassword(v); });
  action("/api/setup", [this](const actionValues&) { return uiSetup(false); });
  action("/api/unsetup", [this](const actionValues&) { return uiSetup(true); });
  action("/api/mount", [this](const actionValues&) { return uiMount(); });
  action("/api/unmount", [this](const actionValues&) { return uiUnmount(); });
  action("/api/autostart",
         [this](const actionValues& v) { return message(svc_.setAutostart(valueOf(v, "on") == "1")); });
  action("/api/gamemode", [this](const actionValues& v) { return uiGameMode(v); });
  action("/api/update/peek", [this](const actionValues&) -> result<std::string> { return svc_.peekUpdate(app_); });
  action("/api/update", [this](const actionValues&) { return svc_.beginUpdate(app_); });
  postActionFn post = [this](const std::string& route, actionHandler h) { action(route, std::move(h)); };
  svc_.registerRemoteUI(post);
  svc_.registerAccountUI(post);
  action("/api/files/received",
         [this](const actionValues&) -> result<std::string> { return dumpJSON(svc_.receivedFiles()); });
  action("/api/files/reveal",
         [this](const actionValues& v) { return message(svc_.revealReceived(valueOf(v, "name"))); });
  action("/api/clip/history",
         [this](const actionValues&) -> result<std::string> { return dumpJSON(svc_.clipHistory()); });
  action("/api/clip/copy", [this](const actionValues& v) { return uiClipCopy(v); });
  action("/api/setup/all", [this](const actionValues&) { return uiSetupAll(); });
  action("/api/setup/later", [this](const actionValues&) -> result<std::string> {
    app_.change([](App& a) { a.firstSetup = false; });
    return std::string();
  });
  action("/api/uninstall", [this](const actionValues&) { return svc_.uninstall(app_); });
  action("/api/quit", [this](const actionValues&) { return uiQuit(); });
}

// ---- Handlers.

httpResponse panelServer::uiDebugLink(const httpRequest& req) {
  if (!panelHeaderOK(req)) return forbidden();
  std::string limit = req.query("limit");
  if (!limit.empty() && req.method == "POST") svc_.setLinkTestCap(std::max(parseDecimal64(limit), 0LL));
  json j = json::object();
  j["budget"] = svc_.linkBudget();
  j["limit"] = svc_.linkTestCap();
  return writeJSON(j);
}

result<std::string> panelServer::uiPairJoin(const actionValues& v) {
  if (auto r = app_.joinPair(valueOf(v, "code"), valueOf(v, "addr")); !r) return std::unexpected(r.error());
  return std::string("Paired");
}

result<std::string> panelServer::uiUnpair() {
  app_.unmountAll(true);
  (void)svc_.saveSecret("");
  // A failed save keeps the pairing gone in memory, and says so.
  if (auto r = app_.forgetPeer(); !r) return std::unexpected(r.error());
  return std::string("Unpaired");
}

result<std::string> panelServer::uiPassword(const actionValues& v) {
  std::string user(trimSpace(valueOf(v, "user")));
  std::string password = valueOf(v, "password");
  if (user.empty() || password.empty()) return fail("User name and password are required");
  if (auto r = svc_.saveSecret(password); !r) return fail("Couldn’t save the password: " + r.error().msg);
  auto saved = app_.updateConfig([&](App& a) {
    a.cfg.loginUser = user;
    a.secret = password;
    a.authFailed = false;
    a.fails = 0;
    a.retryAfter = steadyTime{};
  });
  app_.wake();
  if (!saved) return std::unexpected(saved.error());
  return std::string("Saved. Connecting disks");
}

result<std::string> panelServer::uiSetup(bool remove) {
  auto r = remove ? svc_.runUnsetup(app_) : svc_.runSetup(app_);
  app_.dropSharesCache();
  app_.change([&r](App& a) { a.setupMsg = r ? *r : "Error: " + r.error().msg; });
  return r;
}

result<std::string> panelServer::uiMount() {
  auto saved = app_.updateConfig([](App& a) {
    a.cfg.autoMount = true;
    a.fails = 0;
    a.retryAfter = steadyTime{};
  });
  app_.wake();
  return message(saved);
}

result<std::string> panelServer::uiUnmount() {
  auto saved = app_.updateConfig([](App& a) { a.cfg.autoMount = false; });
  app_.unmountAll(false);
  app_.wake();
  return message(saved);
}

result<std::string> panelServer::uiGameMode(const actionValues& v) {
  bool on = valueOf(v, "on") == "1";
  auto saved = app_.updateConfig([on](App& a) { a.cfg.pauseWhileGaming = on; });
  if (!on && svc_.gameModeActive()) svc_.gameModeLeave();
  return message(saved);
}

result<std::string> panelServer::uiClipCopy(const actionValues& v) {
  auto text = svc_.clipText(parseDecimal64(valueOf(v, "id")));
  if (!text) return fail("not found");
  // So the clipboard sync does not send it back to the Mac as a new copy.
  app_.change([&text](App& a) { a.clipLast = *text; });
  return message(svc_.clipWrite(*text), "Copied");
}

result<std::string> panelServer::uiSetupAll() {
  std::lock_guard lk(job_->mu);
  if (job_->job.running) return std::string("started");
  job_->job = setupJob{true, false, {}, {}};
  std::thread([job = job_, &app = app_, run = svc_.setupEverything] {
    auto r = run(app);
    app.dropSharesCache();
    std::lock_guard jl(job->mu);
    job->job.running = false;
    job->job.done = true;
    if (!r) {
      job->job.err = r.error().msg;
      logf("set-up: %s", r.error().msg.c_str());
    } else {
      job->job.msg = *r;
      app.change([](App& a) { a.firstSetup = false; });
      logf("set-up: %s", r->c_str());
    }
  }).detach();
  return std::string("started");
}

result<std::string> panelServer::uiQuit() {
  svc_.markStoppedOnPurpose();
  // The reply goes out first; the process ends a moment later.
  std::thread([exit = svc_.exitProcess] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    exit(0);
  }).detach();
  return std::string();
}

result<void> serveUI(App& app, uiServices svc) {
  panelServer srv(app, std::move(svc), static_cast<uint16_t>(app.uiPort));
  if (auto r = srv.listen(); !r) return r;
  return srv.serve();
}

}  // namespace kv
