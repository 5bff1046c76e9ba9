// The one place that knows every subsystem and hands each its neighbours.
//
// One seam pattern, everywhere (the shape of core/drives.h): the consumer owns
// a small pure interface in its own folder; a named not-built class answers
// for a neighbour that does not exist yet ("Not available on this PC yet",
// 501, false or empty); the real one comes in through the consumer's
// constructor; and only this file chooses which. A new subsystem puts its
// real classes here in place of the not-built ones, adds its loops to
// appTasks (in the order they should start) and its process modes to
// startupServices, and touches no other folder's wiring. Nothing outside
// agent/ includes more than one subsystem, and no global stands in for a
// seam.
#include "agent/wiring.h"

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
#include "base/env.h"
#include "base/files.h"
#include "base/selfexe.h"
#include "bridge/openfile.h"
#include "bridge/shell.h"
#include "core/account.h"
#include "core/app.h"
#include "core/config.h"
#include "core/drives.h"
#include "core/handlers.h"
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
  openBrowser(addr);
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
  p.displays = displaysForPower(std::move(display),
                                [streams] { return streams->view().streamDisplay().requestedScale; });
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
  d.sunshine = systemSunshine();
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

// The App's side of the stream host (made already): the PC-screen setting
// it publishes, its sessions ending when the App stops, and the program's
// own ffmpeg fetched through the process's fetcher.
void useStreamHost(appServices& as, agentStreams& streams, std::shared_ptr<mediaFetcher> media) {
  std::weak_ptr<streamHost> w = streams.host();
  as.publishPCScreen = [w](bool on) {
    if (auto h = w.lock()) h->notePCScreenSetting(on);
  };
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

startupServices startupServicesForThisBuild() {
  startupServices s = notBuiltServices();
  s.alreadyRunning = alreadyRunning;
  s.openBrowser = openBrowserOrNote;
  s.runShellOpen = runShellOpen;
  s.dropTest = runDropTest;
  s.runSystemLauncher = runSystemLauncherMode;
  s.runSystemHost = runSystemHostMode;
  // One display code per process, so its display and cursor locks are process-wide.
  auto display = std::make_shared<agentDisplay>();
  useDisplayAtStart(s, display);
  // One client of the SYSTEM part per process, for every part that reaches it.
  auto systemHost = agentSystemHost::make(display);
  s.registerWithHost = [systemHost](std::stop_token stop) { registerWithHostTask(*systemHost, stop); };
  s.runLocalUI = [](const std::string& addr) {
    auto win = makePanelWindow();
    systemLocalUI sys;
    localUIDeps d{*win, sys, configDir() / "WebView", systemClock()};
    runLocalUI(addr, d);
    return 0;
  };

  // One stream host per process, made with the App; the heartbeat counts
  // its sessions, and the process's end closes them.
  auto streams = std::make_shared<agentStreams>(systemHost);
  s.exitProcess = [streams, exit = s.exitProcess](int code) {
    streams->stop();
    exit(code);
  };
  // One fetcher of the program's own ffmpeg per process: the App's task and
  // the support command take turns at it.
  auto media = std::make_shared<mediaFetcher>();
  // One elevated runner and sharing set-up per process; its runner is what
  // the SYSTEM part's install will be handed.
  auto upkeep =
      std::make_shared<agentUpkeep>([streams] { return streams->view().open().handlers; }, s.exitProcess, systemHost);
  // One account link per process: the App's heartbeat and hand-offs, the
  // support commands it brings, and the panel's sign-in routes.
  auto link = std::make_shared<accountLink>(
      accountLink::needs{.streams = streams, .support = upkeep->support(streams, media, s.exitProcess)});
  // One shell host per process: each accepted nonce opens one link for
  // the life of the process.
  auto shell = shellForThisBuild();
  // One desktop bridge per process: the sync task, the peer side and the panel.
  auto bridge = std::make_shared<agentBridge>();
  // One app catalog and game mode per process, made with the App's desk.
  auto apps = std::make_shared<agentApps>(systemHost);
  // One host of Mac windows per process, made with the panel over the App;
  // game mode ends their streams.
  auto macs = std::make_shared<agentMacViewers>();
  apps->useMacViewerCancel([macs] { macs->cancelAll(); });
  // The install offer, the uninstall modes and the uninstall entry; a
  // removal with no agent running builds an App of its own, not started.
  useInstall(s, upkeep, [upkeep](Config cfg, int port, int uiPort) {
    appServices as = defaultServices();
    peerServices handlers;
    upkeep->wireApp(as, handlers);
    return newApp(std::move(cfg), port, uiPort, std::move(as), std::move(handlers));
  });
  s.finishUpdate = [](const std::string& plan) {
    finishUpdate(std::filesystem::u8path(plan), *systemRunner(), systemClock(), runnerEnvIn(configDir()));
    return 0;
  };
  s.updateWatch = [upkeep](App& app, std::stop_token stop) { upkeep->updateWatch(app, stop); };
  s.startApp = [systemHost, link, streams, shell, bridge, apps, upkeep, media](Config cfg, int port, int uiPort) {
    appServices as = defaultServices();
    // What this agent lets through outlives it, and what the sign-in host
    // let through before it started counts too.
    as.replay = agentReplayFiles();
    useAccountLink(as, link);
    auto desk = appWindowsForThisBuild(*systemHost, streams, *bridge);
    auto drags = std::make_shared<agentDrags>(desk);
    streams->useDrags(drags);
    peerServices handlers = peerServicesForThisBuild(*systemHost, link, desk, streams, *apps);
    upkeep->wireApp(as, handlers);
    useStreamHost(as, *streams, media);
    apps->addTasks(as);
    bridge->wireApp(as, handlers, desk, shell, drags);
    addFirstRunTask(as);
    auto app = newApp(std::move(cfg), port, uiPort, std::move(as), std::move(handlers));
    app->run();
    return app;
  };
  // The sign-in host: the greeting, the info exchange and the stream host
  // (whole desktop only), and nothing restored or saved in the user's
  // settings folder.
  s.runSignInHost = [systemHost, streams, bridge, apps](const std::string& folder) {
    return runSignInHostMode(folder, [systemHost, streams, bridge, apps, folder](Config cfg, int port, int uiPort) {
      auto desk = appWindowsForThisBuild(*systemHost, streams, *bridge, false);
      streams->servesSignInScreen();
      apps->make(desk, streams);
      peerServices h;
      h.stream = streams->make(desk, apps->games(), apps->mode(), apps->launchers());
      appServices as = defaultServices();
      as.drv = signInHostDrives();
      as.replay = signInReplayFiles(folder, hostDataDir());
      return newApp(std::move(cfg), port, uiPort, std::move(as), std::move(h));
    });
  };
  s.serveUI = [systemHost, link, streams, shell, bridge, apps, macs, upkeep, exit = s.exitProcess](App& app) {
    macs->make(app, apps->mode());
    panelNeighbours ui;
    ui.host = std::make_shared<systemPanelHost>();
    ui.macViewer = macs->forPanel();
    ui.apps = apps->forPanel();
    ui.remoteState = std::make_shared<remoteFeatureState>();
    ui.upkeep = upkeep->forPanel(app, ui.remoteState, ui.apps, exit);
    ui.bridge = bridge->forPanel(app, shell);
    ui.account = std::make_shared<accountPanelRoutes>(link, app);
    ui.link = streams->linkForPanel();
    ui.systemHost = systemHost->forPanel(upkeep->elevationForOthers());
    ui.remote = std::make_shared<remoteUI>(app, ui);
    return serveUI(app, std::move(ui));
  };
  return s;
}

}  // namespace kv
