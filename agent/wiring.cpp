// The one place that knows every subsystem and hands each its neighbours.
//
// One seam pattern, everywhere (the shape of core/drives.h): the consumer owns
// a small pure interface in its own folder; a named not-built class answers
// for a neighbour that does not exist yet ("Not available on this PC yet",
// 501, false or empty); the real one comes in through the consumer's
// constructor; and only this file chooses which. A new subsystem puts its
// real classes here in place of the not-built ones, adds its loops to
// appTasks (in the order they should start) and its process modes to
// startupOfThisBuild, and touches no other folder's wiring. Nothing outside
// agent/ includes more than one subsystem, and no global stands in for a
// seam.
#include "agent/wiring.h"

#include <cstdlib>
#include <memory>

#include "agent/apps_wiring.h"
#include "agent/bridge_wiring.h"
#include "agent/display_wiring.h"
#include "agent/drag_wiring.h"
#include "agent/install_wiring.h"
#include "agent/macviewer_wiring.h"
#include "agent/stream_wiring.h"
#include "agent/systemhost_wiring.h"
#include "agent/upkeep_wiring.h"
#include "appwindows/desk.h"
#include "base/configdir.h"
#include "base/crash.h"
#include "base/env.h"
#include "base/files.h"
#include "base/selfexe.h"
#include "bridge/openfile.h"
#include "bridge/shell.h"
#include "core/account.h"
#include "core/app.h"
#include "core/appneighbours.h"
#include "core/appnetwork.h"
#include "core/config.h"
#include "core/drives.h"
#include "core/handlers.h"
#include "core/secrets.h"
#include "core/startup.h"
#include "panel/devicecontrol.h"
#include "panel/remote_ui.h"
#include "panel/ui.h"
#include "panel/window.h"
#include "core/release.h"
#include "streamhost/mediafetch.h"
#include "streamhost/mediatools.h"
#include "streamhost/stream.h"
#include "streamhost/streamview.h"
#include "systemhost/hostpaths.h"
#include "systemhost/signinhost.h"
#include "upkeep/updater.h"

namespace kv {

namespace {

// A test of the installed program names a file in TESMORA_TEST_BROWSER: the
// panel's address is noted there instead of a browser opening on the test
// machine's desktop.
void openBrowserOrNote(const std::string& addr) {
  if (std::string note = envOr("TESMORA_TEST_BROWSER"); !note.empty()) {
    (void)appendFilePrivate(std::filesystem::u8path(note), addr + "\n");
    return;
  }
  openBrowser(addr, systemClock());
}

// Every app's windows as the device panel's close rules see them.
std::vector<appWindowFacts> deviceWindows(appWindowsDesk& desk) {
  std::vector<appWindowFacts> out;
  for (const auto& w : desk.deviceAppWindows()) {
    out.push_back(appWindowFacts{.hwnd = w.ID,
                                 .pid = static_cast<int32_t>(w.Pid),
                                 .owner = w.Owner,
                                 .kind = w.Kind,
                                 .cls = desk.facts().className(w.ID),
                                 .exe = w.Exe});
  }
  return out;
}

// The system's power steps, with the agent's restart ending every stream first.
class powerEndingStreams final : public systemPower {
 public:
  explicit powerEndingStreams(std::shared_ptr<agentStreams> streams) : streams_(std::move(streams)) {}
  void exitProcess(int code) override {
    streams_->stop();
    systemPower::exitProcess(code);
  }

 private:
  std::shared_ptr<agentStreams> streams_;
};

// The power actions with the stream host's view of the open stream.
powerParts powerWithStreams(const std::shared_ptr<agentStreams>& streams, std::shared_ptr<agentDisplay> display) {
  powerParts p;
  p.system = std::make_shared<powerEndingStreams>(streams);
  p.streams = streams->forPower();
  p.displays =
      displaysForPower(std::move(display), [streams] { return streams->view().streamDisplay().requestedScale; });
  return p;
}

// The handlers the peer routes and message kinds reach: the not-built ones
// (core/handlers.h) unless a subsystem of this build answers.
peerServices peerServicesForThisBuild(const agentSystemHost& systemHost, const std::shared_ptr<accountLink>& link,
                                      const std::shared_ptr<appWindowsDesk>& desk,
                                      const std::shared_ptr<agentStreams>& streams, agentApps& apps) {
  peerServices h;
  h.account = link;
  apps.make(desk, streams);
  h.appWindows = apps.service();
  h.stream = streams->make(desk, apps.games(), apps.mode(), apps.launchers());
  // The device-status answers for the Mac's panel, over this PC's own parts.
  deviceStatusDeps d{.clock = systemClock()};
  d.power = std::make_shared<powerActions>(powerWithStreams(streams, systemHost.display));
  d.sunshine = systemSunshine(d.clock);
  d.appWindows = h.appWindows;
  d.metrics = systemMetrics();
  d.gpuCounters = systemGPUCounters();
  d.closer = systemAppCloser([desk] { return deviceWindows(*desk); });
  d.speaker = systemSpeaker();
  d.startup = systemStartup([aw = h.appWindows](const std::string& exe) -> std::string {
    if (!aw) return "";
    std::string path = aw->anyProcessPath(exe);
    return path.empty() ? "" : aw->exeDescription(path);
  });
  d.services = systemServices();
  d.notices = std::make_shared<systemNoticeStore>();
  d.findSMI = [] {
    return findNvidiaSMI([](const std::string& p) {
      std::error_code ec;
      return std::filesystem::is_regular_file(p, ec);
    });
  };
  h.device = newDeviceStatus(std::move(d));
  return h;
}

// The desk's neighbours: the stream host's ffmpeg, the open helper's recent
// launches and the app streams the Mac shows.
class ffmpegOfStreams final : public ffmpegLocator {
 public:
  std::string ffmpegPath() override { return systemMediaTool().ffmpegPath(); }
};

class openHelperOfBridge final : public openHelperCheck {
 public:
  explicit openHelperOfBridge(std::shared_ptr<openHelperLaunches> l) : l_(std::move(l)) {}
  bool launchedByOpenHelper(std::string_view exe) const override { return l_->contains(exe); }

 private:
  std::shared_ptr<openHelperLaunches> l_;
};

class appStreamsOfHost final : public macAppStreams {
 public:
  explicit appStreamsOfHost(std::function<bool(const std::string&)> shown) : shown_(std::move(shown)) {}
  bool shownOnMac(const std::string& exe) override { return shown_(exe); }

 private:
  std::function<bool(const std::string&)> shown_;
};

// The app-window machinery of the agent process: the system's windows, with
// the SYSTEM host's reach to elevated ones around its actions.
std::shared_ptr<appWindowsDesk> appWindowsForThisBuild(agentSystemHost& systemHost,
                                                       const std::shared_ptr<agentStreams>& streams,
                                                       const agentBridge& bridge, bool restore = true) {
  deskParts n{.facts = systemWindowFacts(),
              .actions = systemHost.withFallback(systemWindowActions()),
              .chrome = makeChromeSystem(),
              .ffmpeg = std::make_shared<ffmpegOfStreams>(),
              .openHelper = std::make_shared<openHelperOfBridge>(bridge.launches),
              .streams = std::make_shared<appStreamsOfHost>(shownOnMacBy(streams))};
  auto desk = std::make_shared<appWindowsDesk>(configDir(), std::move(n));
  if (!restore) return desk;
  // Windows a crashed run left topmost are released before anything else,
  // and the taskbar and Snap it changed for window mode are put back.
  desk->topmost().restoreTopmostAtStart();
  desk->chrome().restoreTaskbar();
  return desk;
}

// What an App of the agent is handed at its making: the Mac password and
// the sharing account saved on this PC, and the stream host (when it has one)
// for the PC-screen setting it publishes.
class appNeighboursHere final : public appNeighbours {
 public:
  explicit appNeighboursHere(std::weak_ptr<streamHost> host = {}) : host_(std::move(host)) {}
  std::string loadSecret() override { return kv::loadSecret(); }
  std::pair<std::string, std::string> loadShareCred() override { return kv::loadShareCred(); }
  void publishPCScreen(bool on) override {
    if (auto h = host_.lock()) h->notePCScreenSetting(on);
  }

 private:
  std::weak_ptr<streamHost> host_;
};

// The App's side of the stream host (made already): its sessions ending
// when the App stops, and the program's own ffmpeg fetched through the
// process's fetcher.
void useStreamHost(appServices& as, agentStreams& streams, std::shared_ptr<mediaFetcher> media) {
  as.tasks.add(streams.stopWithApp());
  // The program's own ffmpeg, from the account service's signed release.
  as.tasks.add([media = std::move(media)](App&, std::stop_token stop) {
    mediaFetch f;
    f.release = [] { return serverRelease(); };
    media->ensureMediaTools(f, stop, systemClock());
  });
}

// The Mac's terminal: /v1/shell runs the user's shell in a pseudo console,
// and the panel's terminal routes say that terminals open from the Mac.
std::shared_ptr<shellHost> shellForThisBuild() { return std::make_shared<shellHost>(systemPty()); }

// The account's sign-in routes on the panel.
class accountPanelRoutes final : public panelRoutes {
 public:
  accountPanelRoutes(std::shared_ptr<accountLink> link, App& app) : link_(std::move(link)), app_(app) {}
  void registerRoutes(const postActionFn& post) override { link_->registerAccountUI(app_, post); }

 private:
  std::shared_ptr<accountLink> link_;
  App& app_;
};

}  // namespace

namespace {

// Start-up with every subsystem of this build: one display code, one client
// of the SYSTEM part, one stream host, upkeep, account link, shell host,
// desktop bridge, app catalog and host of Mac windows per process, made here
// once and handed to every mode and start-up step that reaches them.
class startupOfThisBuild final : public startupServices {
 public:
  startupOfThisBuild();

  int finishUpdate(const std::string& plan) override;
  int runLocalUI(const std::string& addr) override;
  int runSystemLauncher() override { return runSystemLauncherMode(); }
  int runSystemHost() override { return runSystemHostMode(); }
  int runSignInHost(const std::string& folder) override;
  int runDisplayWatchdog(long long pid, long long handle) override { return runDisplayWatchdogMode(pid, handle); }
  int runShellOpen(const std::string& path) override { return kv::runShellOpen(path); }
  int dropTest(const std::string& target, const std::string& file, long long x, long long y) override {
    return runDropTest(target, file, x, y);
  }
  int finishUninstall(const std::vector<std::string>& args) override { return finishUninstallMode(args); }
  int runUninstallCommand(uint16_t uiPort) override;

  bool maybeInstall(const std::vector<std::string>& args, int* exitCode) override {
    return offerInstallMode(args, exitCode);
  }
  bool alreadyRunning(uint16_t uiPort) override { return kv::alreadyRunning(uiPort); }
  void openBrowser(const std::string& addr) override { openBrowserOrNote(addr); }
  void restoreDisplayAtStart() override { restoreAgentDisplayAtStart(*display_); }
  void startDisplayWatchdog() override { startAgentDisplayWatchdog(); }
  std::unique_ptr<App> startApp(Config cfg, int port, int uiPort) override;
  void registerWithHost(std::stop_token stop) override { registerWithHostTask(*systemHost_, stop); }
  void registerUninstaller(std::stop_token) override { registerUninstallerTask(); }
  void updateWatch(App& app, std::stop_token stop) override { upkeep_->updateWatch(app, stop); }
  result<void> serveUI(App& app) override;

  void installCrashReport(const std::filesystem::path& log) override { kv::installCrashReport(log); }
  void exitProcess(int code) override { exit_(code); }

 private:
  // One display code per process, so its display and cursor locks are process-wide.
  std::shared_ptr<agentDisplay> display_ = std::make_shared<agentDisplay>();
  // One client of the SYSTEM part per process, for every part that reaches it.
  std::shared_ptr<agentSystemHost> systemHost_ = agentSystemHost::make(display_);
  // One stream host per process, made with the App; the heartbeat counts
  // its sessions, and the process's end closes them.
  std::shared_ptr<agentStreams> streams_ = std::make_shared<agentStreams>(systemHost_);
  std::function<void(int)> exit_ = [streams = streams_](int code) {
    streams->stop();
    std::_Exit(code);
  };
  // One fetcher of the program's own ffmpeg per process: the App's task and
  // the support command take turns at it.
  std::shared_ptr<mediaFetcher> media_ = std::make_shared<mediaFetcher>();
  // One elevated runner and sharing set-up per process; its runner is what
  // the SYSTEM part's install will be handed.
  std::shared_ptr<agentUpkeep> upkeep_ = std::make_shared<agentUpkeep>(
      [streams = streams_] { return streams->view().open().handlers; }, exit_, systemHost_);
  // One account link per process: the App's heartbeat and hand-offs, the
  // support commands it brings, and the panel's sign-in routes.
  std::shared_ptr<accountLink> link_ = std::make_shared<accountLink>(
      accountLink::needs{.streams = streams_, .support = upkeep_->support(streams_, media_, exit_)});
  // One shell host per process: each accepted nonce opens one link for
  // the life of the process.
  std::shared_ptr<shellHost> shell_ = shellForThisBuild();
  // One desktop bridge per process: the sync task, the peer side and the panel.
  std::shared_ptr<agentBridge> bridge_ = std::make_shared<agentBridge>();
  // One app catalog and game mode per process, made with the App's desk.
  std::shared_ptr<agentApps> apps_ = std::make_shared<agentApps>(systemHost_);
  // One host of Mac windows per process, made with the panel over the App;
  // game mode ends their streams.
  std::shared_ptr<agentMacViewers> macs_ = std::make_shared<agentMacViewers>();
  // One network per process, for every App it makes.
  std::shared_ptr<appNetwork> net_ = std::make_shared<systemAppNetwork>();
};

startupOfThisBuild::startupOfThisBuild() {
  apps_->useMacViewerCancel([macs = macs_] { macs->cancelAll(); });
}

int startupOfThisBuild::finishUpdate(const std::string& plan) {
  kv::finishUpdate(std::filesystem::u8path(plan), *systemRunner(), systemClock(), runnerEnvIn(configDir()));
  return 0;
}

int startupOfThisBuild::runLocalUI(const std::string& addr) {
  auto win = makePanelWindow();
  systemLocalUI sys;
  localUIDeps d{*win, sys, configDir() / "WebView", systemClock()};
  kv::runLocalUI(addr, d);
  return 0;
}

// --uninstall: a removal with no agent running builds an App of its own,
// not started.
int startupOfThisBuild::runUninstallCommand(uint16_t uiPort) {
  return uninstallCommandMode(
      uiPort, upkeep_,
      [upkeep = upkeep_, net = net_](Config cfg, int port, int ui) {
        appServices as = defaultServices(systemClock(), net);
        as.neighbours = std::make_shared<appNeighboursHere>();
        peerServices handlers;
        upkeep->wireApp(as, handlers);
        return newApp(std::move(cfg), port, ui, std::move(as), std::move(handlers));
      },
      exit_);
}

std::unique_ptr<App> startupOfThisBuild::startApp(Config cfg, int port, int uiPort) {
  appServices as = defaultServices(systemClock(), net_);
  // What this agent lets through outlives it, and what the sign-in host
  // let through before it started counts too.
  as.replay = agentReplayFiles();
  useAccountLink(as, link_);
  auto desk = appWindowsForThisBuild(*systemHost_, streams_, *bridge_);
  auto drags = std::make_shared<agentDrags>(desk);
  streams_->useDrags(drags);
  peerServices handlers = peerServicesForThisBuild(*systemHost_, link_, desk, streams_, *apps_);
  upkeep_->wireApp(as, handlers);
  // The stream host is made with the handlers above.
  as.neighbours = std::make_shared<appNeighboursHere>(streams_->host());
  useStreamHost(as, *streams_, media_);
  apps_->addTasks(as);
  bridge_->wireApp(as, handlers, desk, shell_, drags);
  addFirstRunTask(as);
  auto app = newApp(std::move(cfg), port, uiPort, std::move(as), std::move(handlers));
  app->run();
  return app;
}

// The sign-in host: the greeting, the info exchange and the stream host
// (whole desktop only), and nothing restored or saved in the user's
// settings folder.
int startupOfThisBuild::runSignInHost(const std::string& folder) {
  return runSignInHostMode(folder, [systemHost = systemHost_, streams = streams_, bridge = bridge_, apps = apps_,
                                    net = net_, folder](Config cfg, int port, int uiPort) {
    auto desk = appWindowsForThisBuild(*systemHost, streams, *bridge, false);
    streams->servesSignInScreen();
    apps->make(desk, streams);
    peerServices h;
    h.stream = streams->make(desk, apps->games(), apps->mode(), apps->launchers());
    appServices as = defaultServices(systemClock(), net);
    as.drv = signInHostDrives();
    as.replay = signInReplayFiles(folder, hostDataDir());
    return newApp(std::move(cfg), port, uiPort, std::move(as), std::move(h));
  });
}

result<void> startupOfThisBuild::serveUI(App& app) {
  macs_->make(app, apps_->mode());
  panelNeighbours ui;
  ui.host = std::make_shared<systemPanelHost>();
  ui.macViewer = macs_->forPanel();
  ui.apps = apps_->forPanel();
  ui.remoteState = std::make_shared<remoteFeatureState>();
  ui.upkeep = upkeep_->forPanel(app, ui.remoteState, ui.apps, exit_);
  ui.bridge = bridge_->forPanel(app, shell_);
  ui.account = std::make_shared<accountPanelRoutes>(link_, app);
  ui.link = streams_->linkForPanel();
  ui.systemHost = systemHost_->forPanel(upkeep_->elevationForOthers());
  ui.remote = std::make_shared<remoteUI>(app, ui);
  return kv::serveUI(app, std::move(ui));
}

}  // namespace

std::unique_ptr<startupServices> startupServicesForThisBuild() { return std::make_unique<startupOfThisBuild>(); }

}  // namespace kv
