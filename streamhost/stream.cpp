#include "streamhost/stream.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "base/log.h"
#include "base/scope.h"
#include "core/app.h"
#include "core/sign.h"
#include "streamhost/framing.h"
#include "streamhost/request.h"

namespace kv {
namespace {

constexpr std::string_view okStatus = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";

bool isPress(char type, std::string_view p) {
  if (type == 'B') return p.size() >= 2 && p[1] != 0;
  if (type == 'K') return p.size() >= 3 && p[2] != 0;
  return false;
}

bool isOneOf(char type, std::string_view letters) { return letters.find(type) != std::string_view::npos; }

streamHostDeps withView(streamHostDeps d) {
  if (!d.view) d.view = std::make_shared<streamView>();
  if (!d.input) d.input = std::make_shared<injector>(std::make_shared<inputSinkNotBuilt>());
  return d;
}

}  // namespace

// ---- The host.

streamHost::streamHost(streamHostDeps deps, streamTimings timings)
    : d_(withView(std::move(deps))), t_(timings), clock_(d_.clock), v_(*d_.view), input_(d_.input) {}

streamHost::~streamHost() {
  stop();
  tasks_.wait();
}

void streamHost::stop() {
  stopping_.close();
  closeAll();
  d_.windows->closeAll();
}

void streamHost::spawn(std::function<void()> fn) { tasks_.spawn(std::move(fn)); }

void streamHost::closeAll() {
  for (auto& s : v_.registry_.all()) s->close();
}

bool streamHost::streamHostReady() { return !d_.media->ffmpegPath().empty(); }

streamCount streamHost::heartbeatStreams() { return v_.registry_.heartbeatStreams(); }

bool streamHost::shownOnMac(std::string_view exe) const {
  std::lock_guard lk(appsMu_);
  for (auto& [s, match] : windowModeApps_) {
    if (match != "*" && d_.appWindows->matchesAny(exe, match)) return true;
  }
  return false;
}

size_t streamHost::windowModeAppCount() const {
  std::lock_guard lk(appsMu_);
  return windowModeApps_.size();
}

displayParams streamHost::streamDisplay() const { return v_.streamDisplay(); }

void streamHost::setStreamDisplay(displayParams d) {
  std::lock_guard lk(v_.displayMu_);
  v_.display_ = d;
}

result<void> streamHost::sessionDisplay(bool windowMode) {
  displayParams d = streamDisplay();
  auto& sys = *d_.systemHost;
  if (d.width <= 0 || d.height <= 0 || sys.preferLocalDisplay()) return {};
  if (macScreensAsleep_) {
    sys.leaveVirtualDisplay();
    return {};
  }
  if (!pcScreenSetting_ || pcDisplayOff()) return sys.enterVirtualDisplay(d.width, d.height, d.rate);
  // The PC's own screen stays on.
  if (windowMode) {
    sys.leaveVirtualDisplay();
    return {};
  }
  if (sys.enterMirror()) return {};
  return sys.enterVirtualDisplay(d.width, d.height, d.rate);
}

void streamHost::liveSessionDisplay() {
  if (!v_.registry_.current()) return;
  bool windowMode = v_.windowModeSessions_ > 0;
  if (auto r = sessionDisplay(windowMode); !r) logf("display: %s", r.error().msg.c_str());
  d_.systemHost->updateWindowCursor();
  if (windowMode) {
    std::lock_guard lk(v_.taskbarMu_);
    if (v_.windowModeSessions_ == 0) return;
    if (macScreensAsleep_) {
      d_.appWindows->restoreTaskbar();
    } else {
      d_.appWindows->hideTaskbar();
    }
  }
}

void streamHost::applyPCScreenSetting(bool on) {
  pcScreenSetting_ = on;
  if (on) setPCDisplayOff(false);
  spawn([this] { liveSessionDisplay(); });
}

httpResponse streamHost::hStream(App& app, httpRequest& req, httpExchange& ex) {
  // The Mac opens its streams in the same second under one signature; the
  // guard lets that signature come again only from where it came first.
  if (!app.verifyMacRequest(req, macRoutes::stream, {})) return httpResponse::text(401, "unauthorized");
  if (d_.appWindows->gamePaused()) return httpResponse::text(503, "Kelvara is paused while a game is running");
  if (d_.systemHost->signInMode() && (!req.headers.get("X-TQ-App").empty() || !req.headers.get("X-TQ-Window").empty()))
    return httpResponse::text(503, "Sign in to Windows first");

  v_.activeStreams_++;
  scopeExit uncount([this] { v_.activeStreams_--; });
  std::string ffmpeg = d_.media->ffmpegPath();
  if (ffmpeg.empty()) return httpResponse::text(503, "ffmpeg not found");

  streamParams p = readStreamParams(req.headers, *d_.appWindows);
  if (p.window != 0 && !v_.windowStreams_.insert(p.window))
    return httpResponse::text(409, "This window is already being streamed");
  scopeExit unlist([this, w = p.window] {
    if (w != 0) v_.windowStreams_.erase(w);
  });

  auto conn = ex.takeOver();
  if (!conn) return httpResponse::text(500, "no hijack");
  // Requests bridged from the fast link come over loopback TCP and are tuned the same.
  conn->tune(t_.socket);
  d_.link->markVideo(*conn);
  if (!conn->writeAll(okStatus)) {
    conn->close();
    return {};
  }

  if (p.window != 0) {
    d_.windows->hWindowStream(std::move(conn), p.window, p.fps, p.kbps == 0 ? 60000 : p.kbps, p.fullChroma);
    return {};
  }
  if (p.kbps == 0) p.kbps = p.appMatch.empty() ? d_.link->autoBitrate(*conn) : 60000;
  runSession(app, std::move(conn), p, ffmpeg);
  return {};
}

void streamHost::runSession(App& app, std::unique_ptr<netConn> conn, const streamParams& p, const std::string& ffmpeg) {
  const std::string& match = p.appMatch;
  const bool center = isWindowsCenter(match);
  const bool appStream = !match.empty() && !center;
  const std::string remote = conn->remoteAddr();
  auto& aw = *d_.appWindows;
  auto& sys = *d_.systemHost;

  streamSession::capacities caps;
  caps.windowLists = match.empty() ? 0 : 1;
  auto s = std::make_shared<streamSession>(std::move(conn), caps, &v_.focused_, clock_);
  if (!match.empty()) {
    s->legacyWindowUI = p.legacyWindowUI;
    s->gameWindowInput = aw.nativeGame(match) == "relative";
  }
  // Pseudo-apps keep an empty match: their input and video follow the
  // whole desktop's rules.
  if (appStream) s->appMatch = match;
  s->heartbeat = p.heartbeat;
  s->windowOps = aw.newWindowOps(*s);
  macScreensAsleep_ = false;

  // Sessions replaced here are closed only now, outside the registry lock.
  for (auto& old : v_.registry_.add(match, s)) old->close();
  logf("stream: viewer %s connected (%d fps, %d kbps, wants %dx%d)", remote.c_str(), p.fps, p.kbps, p.width, p.height);
  app.services().net->keepAwake(true);

  taskGroup sessionTasks;
  sessionTasks.spawn([this, s] { s->writer(*d_.link, t_.writeDeadline); });

  if (p.width >= 1 && p.height >= 1 && !center && aw.nativeGame(match).empty() && aw.gameCaptureTarget() == 0 &&
      !sys.preferLocalDisplay()) {
    setStreamDisplay({p.width, p.height, p.fps, p.scale});
    pcScreenSetting_ = app.snapshot().cfg.pcScreen;
    if (auto r = sessionDisplay(appStream); !r)
      logf("stream: staying on the PC's own screen: %s", r.error().msg.c_str());
  }

  sessionTasks.spawn([this, s] { d_.cursor->cursorWatcher(s); });
  sessionTasks.spawn([this, s, match] { d_.sound->audio(s, match); });

  if (appStream) {
    {
      // The count and the taskbar change together, so a stream that ends
      // as another starts can't leave the taskbar shown in window mode.
      std::lock_guard lk(v_.taskbarMu_);
      v_.windowModeSessions_++;
      sys.updateWindowCursor();
      aw.hideTaskbar();
    }
    logf("stream: window mode for \"%s\"", match.c_str());
    {
      std::lock_guard lk(appsMu_);
      windowModeApps_[s.get()] = asciiLower(match);
    }
    if (!aw.nativeGame(match).empty()) {
      v_.gameStream_.set(s);
      auto [w, exe] = aw.foregroundGame();
      if (w != 0 && exe == match) s->gameWindowTarget = w;
    }
    sessionTasks.spawn(
        [this, s, match, inset = p.inset, rc = p.reconnect] { d_.appWindows->appWatcher(s, match, inset, rc); });
  }

  if (center) {
    sessionTasks.spawn([this, s, notices = match == noticesKey] { d_.center->centerWatcher(s, notices); });
    sessionTasks.spawn([this, s, ffmpeg, fps = std::min(p.fps, 30), kbps = std::min(p.kbps, 35000)] {
      d_.video->video(s, ffmpeg, fps, kbps);
    });
  } else if (appStream) {
    // One app stream at a time runs the desktop encoder; the others wait
    // for it to end.
    sessionTasks.spawn([this, s, ffmpeg, fps = std::min(p.fps, 10), kbps = std::min(p.kbps, 18000)] {
      while (!v_.registry_.ownsDesktop(s)) {
        if (!clock_.sleepFor(t_.desktopOwnerPoll, s->done.token())) return;
      }
      d_.video->video(s, ffmpeg, fps, kbps);
    });
  } else {
    sessionTasks.spawn([this, s, ffmpeg, fps = p.fps, kbps = p.kbps] { d_.video->video(s, ffmpeg, fps, kbps); });
  }

  reader(s);

  // Teardown.
  s->close();
  input_->releaseAllKeys();
  auto left = v_.registry_.remove(match, s.get());
  logf("stream: viewer disconnected");
  if (left.remaining == 0) {
    auto wait = t_.leaveDisplayAfter;
    if (s->lost) {
      logf("stream: viewer stopped answering");
      wait = t_.leaveDisplayAfterLost;
    }
    clock_.sleepFor(wait, stopping_.token());
    if (v_.registry_.emptySince(left.generation)) sys.leaveVirtualDisplay();
  }
  v_.gameStream_.clearIf(s.get());
  {
    std::lock_guard lk(appsMu_);
    windowModeApps_.erase(s.get());
  }
  if (appStream) {
    std::lock_guard lk(v_.taskbarMu_);
    int was = v_.windowModeSessions_--;
    sys.updateWindowCursor();
    if (was == 1) aw.restoreTaskbar();
  }
  // Every task of the session ends on done.
  sessionTasks.wait();
}

// ---- The reader and input routing.

struct streamHost::inputRoute {
  bool game = false;  // the session streams a native game
  std::optional<hostInput> host;
  bool tried = false;
  steadyTime lastTry{};
};

void streamHost::reader(const std::shared_ptr<streamSession>& s) {
  netConn& conn = *s->conn();
  inputRoute r;
  r.game = !s->appMatch.empty() && !d_.appWindows->nativeGame(s->appMatch).empty();
  for (;;) {
    conn.setReadTimeout(s->heartbeat ? t_.heartbeatReadDeadline : t_.readDeadline);
    auto m = readMessage(conn);
    if (!m) {
      if (s->heartbeat && m.error().msg == "i/o timeout") s->lost = true;
      break;
    }
    const std::string& pl = m->payload;
    if (m->type == 'P') {
      uint8_t code = pl.size() == 1 ? static_cast<uint8_t>(pl[0]) : 0;
      if (code == 3) continue;  // keep-alive
      if (code == 4 || code == 5) {
        bool asleep = code == 4;
        if (macScreensAsleep_.exchange(asleep) != asleep) {
          logf("stream: Mac screens %s", asleep ? "asleep" : "awake");
          spawn([this] { liveSessionDisplay(); });
        }
        continue;
      }
      if (code == 1 || code == 2) {
        s->gameViewerActive = code == 1 && r.game;
        if (code == 2) v_.focused_.clearIf(s.get());
        if (code == 1 && !s->appMatch.empty()) v_.focused_.set(s);
        continue;
      }
      s->send(frame('P', pl));  // dropped when the queue is full
      continue;
    }
    if (m->type == 'G') {
      d_.appWindows->windowOp(*s, pl);
      continue;
    }
    routeInput(s, r, m->type, std::move(m->payload));
  }
  if (v_.drag_.clearIf(s.get())) input_->applyInput('B', std::string_view("\0\0", 2));
  if (r.host) r.host->conn->close();
}

void streamHost::routeInput(const std::shared_ptr<streamSession>& s, inputRoute& r, char t, std::string p) {
  const bool secure = s->secure;
  const bool appStream = !s->appMatch.empty();
  bool toHost;
  if (!appStream || secure) {
    toHost = t != 'R';
  } else if (r.game) {
    toHost = false;
  } else {
    toHost = isOneOf(t, "BKMWX") && d_.systemHost->elevatedTarget();
  }
  if (toHost && !r.host && (!r.tried || clock_.now() - r.lastTry > t_.hostRetry) &&
      !d_.systemHost->hostToken().empty()) {
    r.tried = true;
    r.lastTry = clock_.now();
    r.host = d_.systemHost->connectHelper();
  }

  if (r.game && !secure && (t == 'M' || t == 'W' || (t == 'B' && isPress(t, p)))) {
    uint64_t target = s->gameWindowTarget;
    if (target == 0 || !d_.appWindows->isFrontWindow(target)) return;
  }
  if (isPress(t, p) && s->windowOps) s->windowOps->settle(t_.settleWindowOps);
  if (t == 'K' && !d_.appWindows->routeWindowKey(*s, p)) return;
  if (t == 'B' && !d_.appWindows->placeWindowClick(*s, p)) {
    if (isPress(t, p)) return;
    p.resize(std::min<size_t>(p.size(), 2));  // a release without a position
  }
  if (isOneOf(t, "BMRW") && d_.drag->oleDragRunning()) return;
  if (t == 'B' && p.size() >= 2 && p[0] == 0 && appStream && !secure) {
    bool down = p[1] != 0;
    s->dragButtonDown = down;
    s->dragWindow = 0;
    if (down) {
      v_.drag_.set(s);
    } else {
      v_.drag_.clearIf(s.get());
    }
  }
  if (t == 'R') {
    uint64_t target = s->gameWindowTarget;
    if (s->gameWindowInput && p.size() == 4 && target != 0 && d_.appWindows->isFrontWindow(target))
      input_->relativeMove(static_cast<int16_t>(getBE16(p, 0)), static_cast<int16_t>(getBE16(p, 2)));
    return;
  }

  const bool viaHost = toHost && r.host;
  bool translated = false;
  if (t == 'K' && (!viaHost || r.host->takesX)) {
    auto x = scanPayload(p);
    if (!x) return;
    t = 'X';
    p = std::move(*x);
    translated = true;
  }
  if (viaHost) {
    r.host->conn->setWriteTimeout(t_.writeDeadline);
    if (r.host->conn->writeAll(frame(t, p))) return;
    r.host->conn->close();
    r.host.reset();
    r.lastTry = clock_.now();
    logf("stream: system host went away, sending input directly");
    if (t == 'K' && !translated) return;
  }
  input_->applyInput(t, p);
}

}  // namespace kv
