#include "agent/apps_wiring.h"

#include "agent/stream_wiring.h"
#include "agent/systemhost_wiring.h"
#include "appwindows/appsystem.h"
#include "appwindows/catalog.h"
#include "appwindows/catalogservice.h"
#include "appwindows/desk.h"
#include "appwindows/gamemode.h"
#include "appwindows/startapps.h"
#include "base/configdir.h"
#include "core/peerapi.h"
#include "streamhost/stream.h"

namespace kv {

// Everything lives as long as the process: the desk it reads, the system
// it asks and the state of game mode.
struct agentApps::parts {
  std::shared_ptr<appWindowsDesk> desk;
  std::unique_ptr<appSystem> sys = systemAppSystem();
  std::unique_ptr<appCatalog> catalog;
  std::unique_ptr<startMenu> start;
  std::shared_ptr<gameWindows> games;
  std::shared_ptr<gameMode> mode;
  std::unique_ptr<gameDetector> detector;
  std::unique_ptr<gameModeDetector> passes;
  std::shared_ptr<appCatalogService> service;
  std::weak_ptr<agentStreams> streams;
};

namespace {

std::shared_ptr<streamHost> hostOf(const std::weak_ptr<agentStreams>& w) {
  auto s = w.lock();
  return s ? s->host() : nullptr;
}

// What the SYSTEM host ends for the catalog.
class systemHostKill final : public processHost {
 public:
  explicit systemHostKill(std::shared_ptr<agentSystemHost> h) : h_(std::move(h)) {}
  bool hostKill(uint32_t pid, const std::string& exe) override { return h_->hostKill(pid, exe); }

 private:
  std::shared_ptr<agentSystemHost> h_;
};

// Game mode closes the streams and the Mac's viewers and lowers the
// process's priority.
class gameModeOnAgent final : public gameModeEffects {
 public:
  gameModeOnAgent(std::weak_ptr<agentStreams> streams, std::function<void()> cancelMac, appSystem& sys)
      : streams_(std::move(streams)), cancelMac_(std::move(cancelMac)), sys_(sys) {}
  void closeStreams() override {
    if (auto h = hostOf(streams_)) h->closeAll();
  }
  void cancelMacViewers() override {
    if (cancelMac_) cancelMac_();
  }
  void setBelowNormal(bool below) override { sys_.setBelowNormalPriority(below); }

 private:
  std::weak_ptr<agentStreams> streams_;
  std::function<void()> cancelMac_;
  appSystem& sys_;
};

// The game watcher tells a reachable paired Mac, and looks for the League
// client while the Riot launcher is streamed.
class gameWatchOfApp final : public gameWatchNeighbours {
 public:
  gameWatchOfApp(App& app, std::weak_ptr<agentStreams> streams) : app_(app), streams_(std::move(streams)) {}
  bool macReachable() override {
    const appSnapshot s = app_.snapshot();
    return !s.addr.empty() && s.mode != "offline" && s.cfg.peer && s.cfg.peer->os == "darwin";
  }
  bool riotLauncherStreamed() override {
    auto s = streams_.lock();
    return s && (s->view().streaming("riot client.exe") || s->view().streaming("riotclientservices.exe"));
  }
  bool announce(const std::string& exe) override {
    auto r = app_.requestPeer("gameOpened", json{{"exe", exe}}, true);
    return r.has_value() || isQueued(r.error());
  }

 private:
  App& app_;
  std::weak_ptr<agentStreams> streams_;
};

class appsForPanel final : public panelApps {
 public:
  explicit appsForPanel(std::shared_ptr<agentApps::parts> p) : p_(std::move(p)) {}
  std::string appLabel(const std::string& exe) override { return p_->catalog->appLabel(exe); }
  bool rememberAppLabel(const std::string& exe, const std::string& label, bool overwrite) override {
    return p_->catalog->rememberAppLabel(exe, label, overwrite);
  }
  std::string nativeGame(const std::string& exe) override { return kv::nativeGame(exe); }
  bool gameModeActive() override { return p_->mode->active(); }
  std::string gameModeReason() override { return p_->mode->state().reason(); }
  // The setting went off: game mode ends now, and its anti-cheat finding
  // with it.
  void gameModeLeave() override { p_->passes->settingOff(); }

 private:
  std::shared_ptr<agentApps::parts> p_;
};

}  // namespace

agentApps::agentApps(std::shared_ptr<agentSystemHost> systemHost) : systemHost_(std::move(systemHost)) {}
agentApps::~agentApps() = default;

void agentApps::make(const std::shared_ptr<appWindowsDesk>& desk, const std::shared_ptr<agentStreams>& streams) {
  std::lock_guard lk(mu_);
  if (p_) return;
  auto p = std::make_shared<parts>();
  p->desk = desk;
  p->streams = streams;
  // What this agent can't end (an elevated program), the SYSTEM host may.
  catalogNeighbours cn;
  cn.host = std::make_shared<systemHostKill>(systemHost_);
  p->catalog = std::make_unique<appCatalog>(desk->scanner(), desk->actions(), *p->sys, systemClock(),
                                            configDir() / "app-labels.json", std::move(cn));
  p->start = std::make_unique<startMenu>(*p->catalog, systemClock(), configDir());
  p->games = std::make_shared<gameWindows>(desk->scanner());
  p->mode = std::make_shared<gameMode>(std::make_unique<gameModeOnAgent>(streams, cancelMac_, *p->sys));
  p->detector = systemGameDetector(desk->scanner());
  p->passes = std::make_unique<gameModeDetector>(*p->mode, *p->detector);
  p->service = std::make_shared<appCatalogService>(*p->catalog, *p->start, *p->games);
  p_ = std::move(p);
}

void agentApps::useMacViewerCancel(std::function<void()> cancel) {
  std::lock_guard lk(mu_);
  cancelMac_ = std::move(cancel);
}

std::shared_ptr<appWindowsService> agentApps::service() {
  std::lock_guard lk(mu_);
  if (!p_) return std::make_shared<appWindowsServiceNotBuilt>();
  // The service refers into the parts: it keeps them alive with it.
  return std::shared_ptr<appWindowsService>(p_, p_->service.get());
}

std::shared_ptr<panelApps> agentApps::forPanel() {
  std::lock_guard lk(mu_);
  if (!p_) return std::make_shared<panelAppsNotBuilt>();
  return std::make_shared<appsForPanel>(p_);
}

std::shared_ptr<gameWindows> agentApps::games() {
  std::lock_guard lk(mu_);
  return p_ ? p_->games : nullptr;
}

std::shared_ptr<gameMode> agentApps::mode() {
  std::lock_guard lk(mu_);
  return p_ ? p_->mode : nullptr;
}

namespace {

// App starts for the app streams: the Start menu's remembered targets, the
// catalog's program files, and File Explorer.
class catalogLauncher final : public appLauncher {
 public:
  explicit catalogLauncher(std::shared_ptr<agentApps::parts> p) : p_(std::move(p)) {}
  bool startRemembered(const std::string& name) override { return p_->start->startRememberedApp(name); }
  std::string programFile(const std::string& name) override { return p_->catalog->programFile(name); }
  result<void> openThroughExplorer(const std::string& path) override {
    return p_->sys->openThroughExplorer(path, false);
  }

 private:
  std::shared_ptr<agentApps::parts> p_;
};

}  // namespace

std::shared_ptr<appLauncher> agentApps::launchers() {
  std::lock_guard lk(mu_);
  if (!p_) return nullptr;
  return std::make_shared<catalogLauncher>(p_);
}

void agentApps::addTasks(appServices& as) {
  std::shared_ptr<parts> p;
  {
    std::lock_guard lk(mu_);
    p = p_;
  }
  if (!p) return;
  // The game watcher: a reachable Mac hears of each new game window.
  as.tasks.add([p](App& app, std::stop_token stop) {
    gameWatcher w(app.clock(), p->games.get(), std::make_unique<gameWatchOfApp>(app, p->streams));
    w.loop(stop);
  });
  // The game-mode detector.
  as.tasks.add([p](App& app, std::stop_token stop) {
    p->passes->loop(app.clock(), stop, [&app] { return app.snapshot().cfg.pauseWhileGaming; });
  });
}

}  // namespace kv
