#include "panel/ui.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/trim.h"
#include "core/app.h"
#include "core/config.h"
#include "core/peer.h"
#include "panel/pagefiles.h"
#include "base/sameuser.h"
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
    if (v > (limit - d) / 10)
      return neg ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
    v = v * 10 + d;
  }
  if (neg) return v == 1ULL << 63 ? std::numeric_limits<long long>::min() : -static_cast<long long>(v);
  return static_cast<long long>(v);
}

result<std::string> message(const result<void>& r, std::string ok = {}) {
  if (!r) return std::unexpected(r.error());
  return ok;
}

// Connections by the user who owns their client end, looked up once as each
// comes in: the signed-in user's are preferred, and any other user (another
// account, a service) holds no more than a share of the rest.
class panelAdmission final : public httpAdmission {
 public:
  explicit panelAdmission(const std::atomic<uint16_t>& port) : port_(port) {}
  verdict admit(const std::string& ip, uint16_t port) override {
    if (sameUserPeer(ip, port, port_)) return {"own user", true};
    // Unknown owners share one source.
    return {"user " + peerUserId(ip, port, port_), false};
  }

 private:
  const std::atomic<uint16_t>& port_;
};

}  // namespace

// ---- The server.

panelServer::panelServer(App& app, panelNeighbours nb, uint16_t port)
    : app_(app), nb_(std::move(nb)), job_(std::make_shared<setupJobState>()) {
  if (!nb_.remote) {
    // Only a wiring mistake gets here: agent/ always hands the remote part in.
    logf("panel: no remote part handed in");
    std::abort();
  }
  httpServer::options o;
  o.bindAddr = "127.0.0.1";
  o.port = port;
  o.headerTimeout = std::chrono::seconds(5);
  o.filter = [this](const httpRequest& req) { return filter(req); };
  o.admission = std::make_shared<panelAdmission>(port_);
  o.maxConns = panelMaxConns;
  o.maxConnsPerSource = panelMaxConnsPerUser;
  o.reservedConns = panelReservedConns;
  // No other site may lay any of our answers in a frame under its own
  // buttons; the page's own policy says the same among its other rules.
  o.responseHeaders.set("X-Frame-Options", "DENY");
  o.responseHeaders.set("Content-Security-Policy", "frame-ancestors 'none'");
  srv_ = std::make_unique<httpServer>(std::move(o));
  registerRoutes();
}

panelServer::~panelServer() { stop(); }

result<void> panelServer::listen() {
  auto r = srv_->listen();
  port_ = srv_->port();
  return r;
}
uint16_t panelServer::port() const { return srv_->port(); }
result<void> panelServer::serve(std::stop_token stop) {
  if (port_ == 0)
    if (auto r = listen(); !r) return r;
  return srv_->serve(stop);
}
void panelServer::stop() { srv_->stop(); }

std::optional<httpResponse> panelServer::filter(const httpRequest& req) const {
  if (!panelHostAllowed(req.host())) return forbidden();
  // Only the signed-in user's own programs may read the pairing code or
  // drive actions. The ping says nothing but "running", and the SYSTEM
  // launcher, another account, relies on it.
  if (req.path != "/api/ping" && !req.preferred) return forbidden();
  return std::nullopt;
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
  nb_.bridge->registerTerminal(s);
  nb_.bridge->registerFiles(s);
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
  s.handle("/api/status", [this](httpRequest&, httpExchange&) { return writeJSON(uiStatus(app_, nb_, *job_)); });
  httpRouteOptions clipRoute;
  clipRoute.deferBody = true;  // the handler reads the picture through its own limit
  s.handle(
      "/api/clip/image", [b = nb_.bridge](httpRequest& req, httpExchange& ex) { return b->clipImage(req, ex); },
      clipRoute);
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
         [this](const actionValues& v) { return message(nb_.upkeep->setAutostart(valueOf(v, "on") == "1")); });
  action("/api/gamemode", [this](const actionValues& v) { return uiGameMode(v); });
  action("/api/update/peek",
         [this](const actionValues&) -> result<std::string> { return nb_.upkeep->peekUpdate(app_); });
  // An update ends the process, and only once its answer has gone out.
  postActionThen(
      *srv_, "/api/update", [this](const actionValues&) { return nb_.upkeep->beginUpdate(app_); },
      [up = nb_.upkeep](const result<std::string>& r) {
        if (r && !r->empty()) up->updateAnswered();
      });
  postActionFn post = [this](const std::string& route, actionHandler h) { action(route, std::move(h)); };
  nb_.remote->registerRoutes(post);
  nb_.account->registerRoutes(post);
  action("/api/files/received",
         [this](const actionValues&) -> result<std::string> { return dumpJSON(nb_.bridge->receivedFiles()); });
  action("/api/files/reveal",
         [this](const actionValues& v) { return message(nb_.bridge->revealReceived(valueOf(v, "name"))); });
  action("/api/clip/history",
         [this](const actionValues&) -> result<std::string> { return dumpJSON(nb_.bridge->clipHistory()); });
  action("/api/clip/copy", [this](const actionValues& v) { return uiClipCopy(v); });
  action("/api/setup/all", [this](const actionValues&) { return uiSetupAll(); });
  action("/api/setup/later", [this](const actionValues&) -> result<std::string> {
    app_.endFirstSetup();
    return std::string();
  });
  action("/api/uninstall", [this](const actionValues&) { return nb_.upkeep->uninstall(app_); });
  action("/api/quit", [this](const actionValues&) { return uiQuit(); });
}

// ---- Handlers.

httpResponse panelServer::uiDebugLink(const httpRequest& req) {
  if (!panelHeaderOK(req)) return forbidden();
  std::string limit = req.query("limit");
  if (!limit.empty() && req.method == "POST") nb_.link->setTestCap(std::max(parseDecimal64(limit), 0LL));
  json j = json::object();
  j["budget"] = nb_.link->budget();
  j["limit"] = nb_.link->testCap();
  return writeJSON(j);
}

result<std::string> panelServer::uiPairJoin(const actionValues& v) {
  if (auto r = app_.joinPair(valueOf(v, "code"), valueOf(v, "addr")); !r) return std::unexpected(r.error());
  return std::string("Paired");
}

result<std::string> panelServer::uiUnpair() {
  app_.unmountAll(true);
  // A failed save keeps the pairing and its password, and says so.
  if (auto r = app_.forgetPeer(); !r) return std::unexpected(r.error());
  (void)nb_.host->saveSecret("");
  return std::string("Unpaired");
}

result<std::string> panelServer::uiPassword(const actionValues& v) {
  std::string user(trimSpace(valueOf(v, "user")));
  std::string password = valueOf(v, "password");
  if (user.empty() || password.empty()) return fail("User name and password are required");
  const std::string before = app_.loginSecret();
  // The file's own words (never a path): they stand beside the form.
  if (auto r = nb_.host->saveSecret(password); !r) return std::unexpected(r.error());
  auto saved = app_.saveLogin(user, password);
  if (!saved) {
    // The password goes with the user name the settings still hold.
    (void)nb_.host->saveSecret(before);
    return std::unexpected(saved.error());
  }
  app_.wake();
  return std::string("Saved. Connecting disks");
}

result<std::string> panelServer::uiSetup(bool remove) {
  auto r = remove ? nb_.upkeep->runUnsetup(app_) : nb_.upkeep->runSetup(app_);
  app_.dropSharesCache();
  app_.setSetupMsg(r ? *r : "Error: " + r.error().msg);
  return r;
}

result<std::string> panelServer::uiMount() {
  auto saved = app_.setAutoMount(true);
  app_.wake();
  return message(saved);
}

result<std::string> panelServer::uiUnmount() {
  auto saved = app_.setAutoMount(false);
  app_.unmountAll(false);
  app_.wake();
  return message(saved);
}

result<std::string> panelServer::uiGameMode(const actionValues& v) {
  bool on = valueOf(v, "on") == "1";
  auto saved = app_.updateConfig([on](Config& c) { c.pauseWhileGaming = on; });
  if (!on && nb_.apps->gameModeActive()) nb_.apps->gameModeLeave();
  return message(saved);
}

result<std::string> panelServer::uiClipCopy(const actionValues& v) {
  auto text = nb_.bridge->clipText(parseDecimal64(valueOf(v, "id")));
  if (!text) return fail("not found");
  // So the clipboard sync does not send it back to the Mac as a new copy.
  nb_.bridge->clipSeen(*text);
  return message(nb_.bridge->clipWrite(*text), "Copied");
}

result<std::string> panelServer::uiSetupAll() {
  std::lock_guard lk(job_->mu);
  if (job_->job.running) return std::string("started");
  job_->job = setupJob{true, false, {}, {}};
  tasks_.after({}, [job = job_, &app = app_, upkeep = nb_.upkeep] {
    auto r = upkeep->setupEverything(app);
    app.dropSharesCache();
    std::lock_guard jl(job->mu);
    job->job.running = false;
    job->job.done = true;
    if (!r) {
      job->job.err = r.error().msg;
      logf("set-up: %s", r.error().msg.c_str());
    } else {
      job->job.msg = *r;
      app.endFirstSetup();
      logf("set-up: %s", r->c_str());
    }
  });
  return std::string("started");
}

result<std::string> panelServer::uiQuit() {
  nb_.host->markStoppedOnPurpose();
  // The reply goes out first; the process ends a moment later.
  tasks_.after(std::chrono::milliseconds(300), [host = nb_.host] { host->exitProcess(0); });
  return std::string();
}

result<void> serveUI(App& app, panelNeighbours nb) {
  panelServer srv(app, std::move(nb), static_cast<uint16_t>(app.snapshot().uiPort));
  if (auto r = srv.listen(); !r) return r;
  return srv.serve();
}

}  // namespace kv
