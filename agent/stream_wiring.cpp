#include "agent/stream_wiring.h"

#include <chrono>
#include <map>
#include <utility>

#include "agent/desktop_wiring.h"
#include "agent/window_wiring.h"
#include "agent/drag_wiring.h"
#include "agent/systemhost_wiring.h"
#include "appwindows/classify.h"
#include "appwindows/desk.h"
#include "appwindows/gamemode.h"
#include "appwindows/watcher.h"
#include "appwindows/windowops.h"
#include "streamhost/center.h"
#include "streamhost/cursor.h"
#include "streamhost/framing.h"
#include "streamhost/input.h"
#include "streamhost/linkbudget.h"
#include "streamhost/linkcontrol.h"
#include "streamhost/mediatools.h"
#include "streamhost/sound.h"
#include "streamhost/stream.h"
#include "streamhost/encoderplan.h"
#include "streamhost/windowrules.h"
#include "upkeep/memory.h"

namespace kv {

namespace {

// One stream session as its window operations see it.
class opSession final : public windowOpSession {
 public:
  opSession(streamSession &s, std::shared_ptr<streamView> view) : s_(s), view_(std::move(view)) {}

  std::string appMatch() const override { return s_.appMatch; }
  bool legacyWindowUI() const override { return s_.legacyWindowUI; }
  bool secure() const override { return s_.secure; }
  bool dragButtonDown() const override { return s_.dragButtonDown; }
  hwnd_t dragWindow() const override { return s_.dragWindow; }
  void setDragWindow(hwnd_t w) override { s_.dragWindow = w; }
  void setMacFocusWindow(hwnd_t w) override { s_.macFocusWindow = w; }
  bool gameStreamSession() const override { return view_->isGameStream(&s_); }
  void setGameWindowTarget(hwnd_t w) override { s_.gameWindowTarget = w; }
  void noteCloseRequest(hwnd_t w) override {
    std::lock_guard lk(s_.closeRequests.mu);
    s_.closeRequests.at[w] = systemClock().now();
  }
  void dropCloseRequest(hwnd_t w) override {
    std::lock_guard lk(s_.closeRequests.mu);
    s_.closeRequests.at.erase(w);
  }
  bool send(char type, const std::string &payload) override { return s_.send(frame(type, payload)); }
  std::stop_token done() const override { return s_.done.token(); }
  // The Mac's drag in this session is over, as when its button comes up.
  void endDrag() override {
    s_.dragButtonDown = false;
    view_->endDrag(&s_);
  }

 private:
  streamSession &s_;
  std::shared_ptr<streamView> view_;
};

// A session's window operations: its queue and worker and the windows it
// made topmost. Lives in the session's windowOps and goes with it.
class sessionOps final : public sessionWindowOps {
 public:
  sessionOps(streamSession &s, std::shared_ptr<streamView> view, appWindowsDesk &desk, windowOpNeighbours &n)
      : session_(s, std::move(view)),
        op_(session_, windowKit{desk.scanner(), desk.actions()}, n, desk.topmost(), systemClock()) {}

  void settle(std::chrono::milliseconds d) override { op_.settle(d); }
  windowOperator &op() { return op_; }

 private:
  opSession session_;
  windowOperator op_;  // after the session it works for
};

// The window operations of the live sessions, by session. Each lives in its
// session's windowOps and goes with it; the table only looks them up.
class sessionOpsTable {
 public:
  std::shared_ptr<sessionOps> add(const streamSession &s, std::shared_ptr<sessionOps> ops) {
    std::lock_guard lk(mu_);
    std::erase_if(ops_, [](const auto &e) { return e.second.expired(); });
    ops_[&s] = ops;
    return ops;
  }
  std::shared_ptr<sessionOps> of(const streamSession &s) const {
    std::lock_guard lk(mu_);
    auto it = ops_.find(&s);
    return it == ops_.end() ? nullptr : it->second.lock();
  }

 private:
  mutable std::mutex mu_;
  std::map<const streamSession *, std::weak_ptr<sessionOps>> ops_;
};

// An app stream's session as its window watcher reads and feeds it.
class watchSession final : public watchedSession {
 public:
  watchSession(std::shared_ptr<streamSession> s, std::shared_ptr<streamView> view, appWindowServices &windows,
               const sessionOpsTable &ops)
      : s_(std::move(s)), view_(std::move(view)), windows_(windows), ops_(ops) {}

  std::stop_token done() override { return s_->done.token(); }
  bool legacyWindowUI() override { return s_->legacyWindowUI; }
  bool secure() override { return s_->secure; }
  bool ownsDesktop() override { return view_->ownsDesktop(s_); }
  std::optional<steadyTime> takeCloseRequest(hwnd_t w) override { return s_->closeRequests.take(w); }
  bool gameStreamSession() override { return view_->isGameStream(s_.get()); }
  hwnd_t gameWindowTarget() override { return s_->gameWindowTarget; }
  void setGameWindowTarget(hwnd_t w) override { s_->gameWindowTarget = w; }
  void setNeedsDesktopRegion(bool on) override { s_->needsDesktopRegion = on; }
  bool dragging() override { return view_->dragging(); }
  bool otherViewerFocused() override {
    auto f = view_->focusedViewer();
    return f && f.get() != s_.get();
  }
  bool streamedWindow(hwnd_t w) override { return view_->windowStreamed(w); }
  bool gameCapture() override { return windows_.gameCaptureTarget() != 0; }
  void sendWindowList(const std::string &listJSON) override { s_->sendWindowList(frame('L', listJSON)); }
  bool sendPreview(const std::string &payload) override { return s_->send(frame('J', payload)); }
  void applyTopmost(const std::vector<appWindow> &list) override {
    if (auto o = ops_.of(*s_)) o->op().top().apply(list);
  }
  void restoreTopmost() override {
    if (auto o = ops_.of(*s_)) o->op().top().restore();
  }

 private:
  std::shared_ptr<streamSession> s_;
  std::shared_ptr<streamView> view_;
  appWindowServices &windows_;
  const sessionOpsTable &ops_;
};

// The window operations' neighbours apart from the drags: the Mac's window
// and key hints go to the window streams' activity rule, and game mode is
// the agent's own. The drags answer as not built until the drag wiring
// takes them over.
class streamHints final : public windowOpNeighbours {
 public:
  streamHints(std::shared_ptr<interactiveHints> hints, std::shared_ptr<gameMode> mode)
      : hints_(std::move(hints)), mode_(std::move(mode)) {}
  bool gamePaused() override { return mode_ && mode_->active(); }
  void hintInteractiveWindow(hwnd_t w) override { hints_->hint(w, systemClock().now()); }
  bool oleDragRunning() override { return noDrags_.oleDragRunning(); }
  void dragOut(windowOpSession &s, uint64_t token, hwnd_t w) override { noDrags_.dragOut(s, token, w); }
  std::vector<std::string> dragOutPaths(const std::string &batch) override { return noDrags_.dragOutPaths(batch); }
  result<void> oleDrop(hwnd_t w, const std::string &folder, const std::vector<std::string> &paths, int32_t x, int32_t y,
                       bool relative) override {
    return noDrags_.oleDrop(w, folder, paths, x, y, relative);
  }
  void dropFiles(hwnd_t w, const std::string &batch, const std::vector<std::string> &files, int32_t x, int32_t y,
                 bool relative) override {
    noDrags_.dropFiles(w, batch, files, x, y, relative);
  }

 private:
  std::shared_ptr<interactiveHints> hints_;
  std::shared_ptr<gameMode> mode_;
  windowOpNeighboursNotBuilt noDrags_;
};

// Previews of an app stream's dialogs, menus and popups, from the same
// window pictures the single-window streams use.
class streamPreviews final : public windowPreviewer {
 public:
  streamPreviews(std::shared_ptr<windowSystem> sys, std::shared_ptr<windowStreamShared> shared)
      : sys_(std::move(sys)), shared_(std::move(shared)) {}
  std::string dialogPreview(const appWindow &w) override {
    return previewUnlessStreamed(*sys_, *shared_, previewWindow{w.ID, w.X, w.Y, w.W, w.H});
  }

 private:
  std::shared_ptr<windowSystem> sys_;
  std::shared_ptr<windowStreamShared> shared_;
};

// The app-window seams of the stream host over the agent's desk, with the
// games, game mode, the desktop chrome and the app watcher. Pictures of
// dialogs and popups come from the previewer given.
class deskForStreams final : public appWindowServices {
 public:
  deskForStreams(std::shared_ptr<appWindowsDesk> desk, std::shared_ptr<gameWindows> games,
                 std::shared_ptr<gameMode> mode, const std::shared_ptr<agentDrags> &drags,
                 std::shared_ptr<appLauncher> launchers, std::shared_ptr<windowPreviewer> previews,
                 std::shared_ptr<streamView> view, const std::shared_ptr<interactiveHints> &hints)
      : desk_(std::move(desk)),
        games_(std::move(games)),
        mode_(std::move(mode)),
        launchers_(std::move(launchers)),
        previews_(std::move(previews)),
        view_(std::move(view)),
        neighbours_(drags ? drags->forWindowOps([](windowOpSession &s) { s.endDrag(); },
                                                streamWindowNeighbours(hints, mode_))
                          : streamWindowNeighbours(hints, mode_)) {}

  std::string appModeMatch(std::string_view header) override { return kv::appModeMatch(header); }
  std::string nativeGame(std::string_view exe) override { return kv::nativeGame(exe); }
  bool matchesAny(std::string_view exe, std::string_view match) override {
    return desk_->scanner().matches(exe, match);
  }
  std::pair<uint64_t, std::string> foregroundGame() override {
    if (!games_) return {0, ""};
    auto g = games_->foregroundGame();
    return {g.window, g.exe};
  }
  // The window of the session that streams a native game, while it is the
  // one to capture.
  uint64_t gameCaptureTarget() override {
    auto s = view_->gameStream();
    if (!s || !games_) return 0;
    return games_->gameCaptureTarget(s->gameWindowTarget.load(), s->gameViewerActive.load());
  }
  bool gamePaused() override { return mode_ && mode_->active(); }
  void hideTaskbar() override { desk_->chrome().hideTaskbar(); }
  void restoreTaskbar() override { desk_->chrome().restoreTaskbar(); }
  std::shared_ptr<sessionWindowOps> newWindowOps(streamSession &s) override {
    return ops_.add(s, std::make_shared<sessionOps>(s, view_, *desk_, *neighbours_));
  }
  void appWatcher(std::shared_ptr<streamSession> s, const std::string &match, const std::string &inset,
                  bool reconnect) override {
    watchSession session(std::move(s), view_, *this, ops_);
    auto &chrome = desk_->chrome();
    watcherDeps d{.scan = desk_->scanner(),
                  .act = desk_->actions(),
                  .previews = *previews_,
                  .launchers = *launchers_,
                  .macWorkArea = [&chrome] { return chrome.workArea(); },
                  .setWorkArea = [&chrome](const std::string &insets) { chrome.setWorkArea(insets); },
                  .clock = systemClock()};
    runAppWatcher(session, d, match, inset, reconnect);
  }
  void windowOp(streamSession &s, std::string_view payload) override {
    if (auto o = ops_.of(s)) o->op().windowOp(payload);
  }
  bool placeWindowClick(streamSession &s, std::string &payload) override {
    auto o = ops_.of(s);
    return !o || o->op().placeWindowClick(payload);
  }
  bool routeWindowKey(streamSession &s, std::string_view payload) override {
    auto o = ops_.of(s);
    return !o || o->op().routeWindowKey(payload);
  }
  // The window is the foreground window or owns it within three levels.
  bool isFrontWindow(uint64_t hwnd) override {
    if (hwnd == 0) return false;
    auto &f = desk_->facts();
    hwnd_t w = f.foregroundWindow();
    for (int level = 0; level <= 3 && w != 0; level++, w = f.owner(w)) {
      if (w == hwnd) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<appWindowsDesk> desk_;
  std::shared_ptr<gameWindows> games_;
  std::shared_ptr<gameMode> mode_;
  std::shared_ptr<appLauncher> launchers_;
  std::shared_ptr<windowPreviewer> previews_;
  std::shared_ptr<streamView> view_;
  std::shared_ptr<windowOpNeighbours> neighbours_;
  sessionOpsTable ops_;
};

// What the sound task asks of the host: who owns the whole PC's sound, and
// which processes are an app's.
class soundForStreams final : public soundNeeds {
 public:
  soundForStreams(std::shared_ptr<appWindowsDesk> desk, std::shared_ptr<streamView> view)
      : desk_(std::move(desk)), view_(std::move(view)) {}
  bool ownsAudio(const std::shared_ptr<streamSession> &s) override { return view_->ownsAudio(s); }
  bool matchesAny(std::string_view exe, std::string_view match) override {
    return desk_->scanner().matches(exe, match);
  }

 private:
  std::shared_ptr<appWindowsDesk> desk_;
  std::shared_ptr<streamView> view_;
};

// The tray and notification flyouts as the desk sees them; hiding and
// restoring the taskbar go through the app-window seams, as for app streams.
class centerForStreams final : public centerDesk {
 public:
  centerForStreams(std::shared_ptr<appWindowsDesk> desk, std::shared_ptr<appWindowServices> windows,
                   std::shared_ptr<streamView> view)
      : desk_(std::move(desk)), windows_(std::move(windows)), view_(std::move(view)) {}

  std::vector<centerCandidate> framedWindows() override {
    auto &f = desk_->facts();
    auto &scan = desk_->scanner();
    std::lock_guard lk(scan.scanLock());
    std::vector<centerCandidate> out;
    for (hwnd_t w : f.topLevelWindows()) {
      auto frame = visibleFrame(f, w);
      if (!frame) continue;
      out.push_back({frame->left, frame->top, frame->right, frame->bottom, f.cloaked(w).value_or(0) != 0,
                     f.className(w), scan.processExe(f.pid(w)), f.title(w)});
    }
    return out;
  }
  int32_t screenWidth() override { return desk_->facts().screenWidth(); }
  int32_t screenHeight() override { return desk_->facts().screenHeight(); }
  std::vector<uint64_t> trayWindows() override { return desk_->chrome().trayWindows(); }
  void restoreTaskbar() override { windows_->restoreTaskbar(); }
  void hideTaskbarInWindowMode() override {
    view_->whileWindowMode([this] { windows_->hideTaskbar(); });
  }

 private:
  std::shared_ptr<appWindowsDesk> desk_;
  std::shared_ptr<appWindowServices> windows_;
  std::shared_ptr<streamView> view_;
};

// The flyout watcher and what it needs, kept together.
class agentCenter final : public centerWindows {
 public:
  agentCenter(std::shared_ptr<appWindowsDesk> desk, std::shared_ptr<appWindowServices> windows,
              std::shared_ptr<injector> input, std::shared_ptr<streamView> view)
      : desk_(std::move(desk), std::move(windows), std::move(view)),
        input_(std::move(input)),
        center_(desk_, *input_, systemClock()) {}
  void centerWatcher(std::shared_ptr<streamSession> s, bool notices) override {
    center_.centerWatcher(std::move(s), notices);
  }

 private:
  centerForStreams desk_;
  std::shared_ptr<injector> input_;
  windowsCenter center_;
};

// The sound source and what it needs, kept together.
class agentSound final : public soundSource {
 public:
  agentSound(std::shared_ptr<appWindowsDesk> desk, std::shared_ptr<streamView> view)
      : needs_(std::move(desk), std::move(view)), sys_(systemSound()), sound_(needs_, *sys_, systemClock()) {}
  void audio(std::shared_ptr<streamSession> s, const std::string &match) override { sound_.audio(std::move(s), match); }

 private:
  soundForStreams needs_;
  std::unique_ptr<soundSystem> sys_;
  pcSound sound_;
};

// The cursor source over the system's cursors, kept together.
class agentCursors final : public cursorSource {
 public:
  agentCursors() : sys_(systemCursors()), shapes_(*sys_, systemClock()) {}
  void cursorWatcher(std::shared_ptr<streamSession> s) override { shapes_.cursorWatcher(std::move(s)); }

 private:
  std::unique_ptr<cursorSystem> sys_;
  cursorShapes shapes_;
};

// What a single-window stream reads of the desk, the sessions and the PC.
class windowStreamDeskFacts final : public windowStreamFacts {
 public:
  windowStreamDeskFacts(const std::shared_ptr<appWindowsDesk> &desk, std::shared_ptr<streamView> view,
                        std::shared_ptr<gpuAdapterCache> adapters)
      : desk_(desk), view_(std::move(view)), adapters_(std::move(adapters)) {}

  std::string windowProcess(uint64_t w) override {
    auto d = desk_.lock();
    if (!d) return "";
    uint32_t pid = d->facts().pid(w);
    std::lock_guard lk(d->scanner().scanLock());
    return d->scanner().windowExe(w, pid);
  }
  std::vector<gpuAdapter> gpuAdapters() override { return adapters_->gpuAdapters(); }
  int64_t commitFreeMB() override { return kv::commitFreeMB(); }
  uint64_t macFocusWindow() override {
    auto s = view_->focusedViewer();
    return s ? s->macFocusWindow.load() : uint64_t(0);
  }
  int windowModeSessions() override { return view_->windowModeSessions(); }

 private:
  std::weak_ptr<appWindowsDesk> desk_;
  std::shared_ptr<streamView> view_;
  std::shared_ptr<gpuAdapterCache> adapters_;
};

}  // namespace

std::shared_ptr<windowStreamer> agentStreams::windowStreamsFor(const std::shared_ptr<appWindowsDesk> &desk,
                                                               std::shared_ptr<appWindowServices> apps,
                                                               std::shared_ptr<mediaTool> media,
                                                               std::shared_ptr<linkPacer> link) {
  windowStreamNeeds n;
  n.system = windowSystem_;
  n.facts = std::make_shared<windowStreamDeskFacts>(desk, view_, adapters_);
  n.apps = std::move(apps);
  n.media = std::move(media);
  n.link = std::move(link);
  n.launcher = launcher_;
  n.control = control_;
  n.hints = hints_;
  n.shared = windowShared_;
  return kv::windowStreamsFor(std::move(n));
}

std::shared_ptr<windowOpNeighbours> streamWindowNeighbours(std::shared_ptr<interactiveHints> hints,
                                                           std::shared_ptr<gameMode> mode) {
  return std::make_shared<streamHints>(std::move(hints), std::move(mode));
}

std::shared_ptr<streamHost> agentStreams::make(const std::shared_ptr<appWindowsDesk> &desk,
                                               std::shared_ptr<gameWindows> games, std::shared_ptr<gameMode> mode,
                                               std::shared_ptr<appLauncher> launchers) {
  std::lock_guard lk(mu_);
  if (host_) return host_;
  if (!launchers) launchers = std::make_shared<appLauncherNotBuilt>();
  auto windows =
      std::make_shared<deskForStreams>(desk, std::move(games), std::move(mode), drags_, std::move(launchers),
                                       std::make_shared<streamPreviews>(windowSystem_, windowShared_), view_, hints_);
  streamHostDeps d{.clock = systemClock()};
  d.view = view_;
  if (drags_) d.drag = drags_->forStreams();
  d.input = std::make_shared<injector>(systemInputSink());
  d.appWindows = windows;
  d.media = std::make_shared<systemMediaTool>();
  d.cursor = std::make_shared<agentCursors>();
  d.sound = std::make_shared<agentSound>(desk, view_);
  d.center = std::make_shared<agentCenter>(desk, windows, d.input, view_);
  d.link = budget_;
  // The display code reads the stream's wanted scale from the sessions'
  // view, once a stream asks for the virtual display.
  d.systemHost = systemHost_->forStreams(
      {.requestedScale = [view = view_] { return view->streamDisplay().requestedScale; },
       .windowModeSessions = [view = view_] { return view->windowModeSessions(); }},
      signIn_);
  d.video = desktopVideoFor(windows, d.systemHost, d.media, launcher_);
  d.windows = windowStreamsFor(desk, windows, d.media, d.link);
  host_ = std::make_shared<streamHost>(std::move(d));
  return host_;
}

void agentStreams::useDrags(std::shared_ptr<agentDrags> drags) {
  std::lock_guard lk(mu_);
  drags_ = std::move(drags);
}

void agentStreams::servesSignInScreen() {
  std::lock_guard lk(mu_);
  signIn_ = true;
}

std::shared_ptr<streamHost> agentStreams::host() const {
  std::lock_guard lk(mu_);
  return host_;
}

streamCount agentStreams::heartbeatStreams() {
  auto h = host();
  return h ? h->heartbeatStreams() : streamCount{};
}

namespace {

class streamsForPower final : public powerStreams {
 public:
  streamsForPower(std::shared_ptr<streamView> view, std::weak_ptr<streamHost> host)
      : view_(std::move(view)), w_(std::move(host)) {}
  bool hasCurrentStream() override { return view_->hasCurrentStream(); }
  int windowModeSessions() override { return view_->windowModeSessions(); }
  std::tuple<int, int, int> streamDisplay() override {
    displayParams d = view_->streamDisplay();
    return std::tuple<int, int, int>{d.width, d.height, d.rate};
  }
  void setPCDisplayOff(bool on) override {
    if (auto h = w_.lock()) h->setPCDisplayOff(on);
  }

 private:
  std::shared_ptr<streamView> view_;
  std::weak_ptr<streamHost> w_;
};

}  // namespace

std::shared_ptr<powerStreams> agentStreams::forPower() { return std::make_shared<streamsForPower>(view_, host()); }

void agentStreams::stop() {
  if (auto h = host()) h->stop();
}

appTask agentStreams::stopWithApp() {
  std::weak_ptr<streamHost> w = host();
  return [w](App &, std::stop_token stop) {
    wakeup never;
    never.wait(stop);
    if (auto h = w.lock()) h->stop();
  };
}

std::function<bool(const std::string &)> shownOnMacBy(const std::shared_ptr<agentStreams> &streams) {
  std::weak_ptr<agentStreams> w = streams;
  return [w](const std::string &exe) {
    auto s = w.lock();
    auto h = s ? s->host() : nullptr;
    return h && h->shownOnMac(exe);
  };
}

namespace {

class panelLinkControl final : public panelLink {
 public:
  explicit panelLinkControl(std::shared_ptr<linkControl> control) : control_(std::move(control)) {}
  long long budget() override { return static_cast<long long>(control_->budget()); }
  long long testCap() override { return static_cast<long long>(control_->testCap()); }
  void setTestCap(long long kbps) override { control_->setTestCap(kbps); }

 private:
  std::shared_ptr<linkControl> control_;
};

}  // namespace

agentStreams::agentStreams(std::shared_ptr<agentSystemHost> systemHost)
    : control_(std::make_shared<linkControl>(linkAdapt(), systemClock())),
      budget_(std::make_shared<linkBudget>(control_, systemVideoMarker(), systemClock())),
      hints_(std::make_shared<interactiveHints>()),
      windowShared_(newWindowStreamShared()),
      adapters_(std::make_shared<gpuAdapterCache>(enumGPUAdapters, systemClock())),
      launcher_(newEncoderLauncher()),
      systemHost_(std::move(systemHost)) {}

std::shared_ptr<panelLink> agentStreams::linkForPanel() const { return std::make_shared<panelLinkControl>(control_); }

}  // namespace kv
