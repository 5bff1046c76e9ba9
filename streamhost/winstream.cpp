#include "streamhost/winstream.h"

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "base/quoted.h"
#include "base/scope.h"
#include "streamhost/forward.h"
#include "streamhost/linkcontrol.h"
#include "streamhost/session.h"
#include "streamhost/supervisor.h"
#include "streamhost/windowrate.h"

namespace kv {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const steadyTime zeroTime{};
constexpr size_t windowVideoQueue = 24;
constexpr uint32_t reportLimit = 65536;

unsigned long long hx(uint64_t w) { return static_cast<unsigned long long>(w); }

bool nvencKind(std::string_view k) { return k == "nvenc" || k == "nvenc-copy"; }

}  // namespace

result<std::vector<std::string>> windowEncoderCommandNotBuilt::args(const windowEncoderSpec&) {
  return fail("window capture is not available on this system");
}

namespace {

class localArgs final : public windowEncoderCommand {
 public:
  result<std::vector<std::string>> args(const windowEncoderSpec& e) override { return localWindowArgs(e); }
};

}  // namespace

std::shared_ptr<windowEncoderCommand> systemWindowEncoderCommand() { return std::make_shared<localArgs>(); }

void windowStreamShared::gaveUp(uint64_t w, steadyTime at) {
  std::lock_guard lk(mu_);
  gaveUp_[w] = at;
}

std::optional<steadyTime> windowStreamShared::gaveUpAt(uint64_t w) const {
  std::lock_guard lk(mu_);
  auto it = gaveUp_.find(w);
  if (it == gaveUp_.end()) return std::nullopt;
  return it->second;
}

void windowStreamShared::addPicture(uint64_t w) {
  std::lock_guard lk(mu_);
  pictures_.insert(w);
}

void windowStreamShared::removePicture(uint64_t w) {
  std::lock_guard lk(mu_);
  pictures_.erase(w);
}

bool windowStreamShared::hasPicture(uint64_t w) const {
  std::lock_guard lk(mu_);
  return pictures_.contains(w);
}

void windowStreamShared::rememberGood(const encoderChoice& c) {
  std::lock_guard lk(mu_);
  lastGood_ = c;
}

std::optional<encoderChoice> windowStreamShared::lastGood() const {
  std::lock_guard lk(mu_);
  return lastGood_;
}

// One window's stream: its session, its state, and the encoder loop.
class windowStreams::stream final : public supervisorEnv {
 public:
  stream(windowStreams& owner, std::shared_ptr<streamSession> s, uint64_t w, int fps, int kbps, bool chroma)
      : d_(owner.d_),
        t_(owner.t_),
        clock_(owner.clock_),
        ws_(*owner.sys_),
        shared_(*owner.c_.shared),
        control_(*owner.c_.control),
        hints_(*owner.c_.hints),
        busy_(shared_.replacementSlot()),
        s_(std::move(s)) {
    st_.window = w;
    st_.fps = fps;
    st_.kbps = kbps;
    st_.askedChroma = st_.chroma = chroma;
  }

  void run(const std::string& ffmpeg);

  // ---- supervisorEnv
  steadyTime now() override { return clock_.now(); }
  uint64_t gameCaptureTarget() override { return d_.apps->gameCaptureTarget(); }
  std::optional<captureRect> frame() override { return visibleFrame(ws_, st_.window); }
  bool iconic() override { return ws_.iconic(st_.window); }
  bool canCaptureRegion(const captureRect& r) override { return canCaptureDesktopRegion(ws_, st_.window, r); }
  int currentRate() override { return currentWindowRate(); }
  int budgetFor(int rate) override {
    return windowBudget(rate, st_.fps, st_.kbps, control_.budget(), clock_.now() - st_.lastActive,
                        control_.openSessions());
  }
  int64_t commitFreeMB() override { return d_.facts->commitFreeMB(); }
  bool pointerOver() override { return kv::pointerOver(ws_, st_.window); }
  steadyTime lastInput() override { return lastInputTime(ws_, clock_); }
  steadyTime lastFrame() override {
    int64_t at = s_->windowFrameAt.load();
    if (at == 0) return zeroTime;
    return clock_.now() - std::chrono::nanoseconds(clock_.unixNanos() - at);
  }
  int64_t frames() override { return s_->windowFrames.load(); }
  void notePicture() override { shared_.addPicture(st_.window); }
  std::shared_ptr<windowEncoder> startEncoder(const encoderChoice& c, const captureRect& r, int rate, bool region,
                                              bool interactive, bool chroma) override {
    return startWindowEncoder(c, r, rate, region, interactive, chroma);
  }
  void watchKeyframe(std::shared_ptr<windowEncoder> e, std::function<void(result<void>)> done) override {
    std::lock_guard lk(watchMu_);
    watchers_.emplace_back([e = std::move(e), done = std::move(done)] { done(waitForWindowKeyframe(e->video())); });
  }

 private:
  int currentWindowRate();
  bool acceptsWindowInput();
  bool waitWhileIdle();
  bool pause(milliseconds d) { return clock_.sleepFor(d, s_->done.token()); }
  std::shared_ptr<windowEncoder> startWindowEncoder(const encoderChoice& c, const captureRect& r, int rate, bool region,
                                                    bool interactive, bool chroma);
  // True when the loop goes on.
  bool judge(windowEncoder& enc, bool forwarded);
  void reportReader(uint64_t id);
  void joinWatchers();

  windowStreamDeps& d_;
  windowStreamTimings& t_;
  Clock& clock_;
  windowSystem& ws_;
  windowStreamShared& shared_;
  linkControl& control_;
  interactiveHints& hints_;
  std::atomic<int32_t>& busy_;
  std::shared_ptr<streamSession> s_;
  windowStreamState st_;
  std::string ffmpeg_;
  std::mutex watchMu_;
  std::vector<std::jthread> watchers_;
};

windowStreams::windowStreams(windowStreamDeps d, windowStreamCommon common, Clock& clock, windowStreamTimings t)
    : d_(std::move(d)), c_(std::move(common)), clock_(clock), t_(t), sys_(d_.system) {}

windowStreams::~windowStreams() = default;

void windowStreams::hWindowStream(std::unique_ptr<netConn> conn, uint64_t hwnd, int fps, int kbps, bool fullChroma) {
  streamSession::capacities caps;
  caps.video = windowVideoQueue;
  caps.controls = 0;
  caps.windowLists = 0;
  auto s = std::make_shared<streamSession>(std::move(conn), caps, nullptr, clock_);
  {
    std::lock_guard lk(liveMu_);
    live_[s.get()] = s;
  }
  scopeExit unlist([this, p = s.get()] {
    std::lock_guard lk(liveMu_);
    live_.erase(p);
  });
  stream st(*this, s, hwnd, fps, kbps, fullChroma);
  st.run(d_.media->ffmpegPath());
}

void windowStreams::closeAll() {
  std::vector<std::shared_ptr<streamSession>> all;
  {
    std::lock_guard lk(liveMu_);
    for (auto& [p, w] : live_) {
      if (auto s = w.lock()) all.push_back(std::move(s));
    }
  }
  for (auto& s : all) s->close();
}

void windowStreams::stream::run(const std::string& ffmpeg) {
  const uint64_t w = st_.window;
  std::jthread writer, reader;
  scopeExit closeSession([this] { s_->close(); });
  if (auto at = shared_.gaveUpAt(w); at && clock_.now() - *at < t_.gaveUpFor) return;

  auto rect = ws_.windowRect(w).value_or(captureRect{});
  std::string exe = d_.facts->windowProcess(w);
  std::string cls = ws_.className(w);
  logf("stream: window %llx stream opened (%s, class %s, title %s, %dx%d, style %x/%x, owner %llx)", hx(w), exe.c_str(),
       logQuoted(cls).c_str(), logQuoted(ws_.title(w)).c_str(), rect.width(), rect.height(), ws_.style(w),
       ws_.exStyle(w), hx(ws_.owner(w)));

  writer = std::jthread([this] { s_->writer(*d_.link, t_.writeDeadline); });
  const uint64_t linkID = control_.newSession();
  scopeExit endLink([this, linkID] { control_.endSession(linkID); });
  if (s_->conn()) s_->conn()->setReadTimeout(milliseconds(0));
  reader = std::jthread([this, linkID] { reportReader(linkID); });

  ffmpeg_ = ffmpeg;
  st_.exe = exe;
  st_.game = !d_.apps->nativeGame(exe).empty();
  st_.lastActive = clock_.now();
  scopeExit unpicture([this, w] { shared_.removePicture(w); });

  st_.prefersDesktop = prefersDesktopCapture(ws_, *d_.apps, w, exe);
  st_.regionAllowed = exe != "league of legends.exe";
  st_.cls = classifyWindowStream(ws_, w);
  auto plan = planWindowEncoders(d_.facts->gpuAdapters(), ws_.monitorOf(w), st_.game, st_.cls.dialog);
  st_.choices = preferEncoder(plan, shared_.lastGood(), st_.cls.dialog, commitFreeMB());
  st_.hardwareIndex = nextHardwareEncoder(st_.choices, -1);
  st_.preferredHardwareIndex = preferredHardwareIndex(st_.choices, plan);
  st_.noPictureLimit = st_.cls.dialog ? milliseconds(2000) : milliseconds(4000);
  if (st_.cls.tool) st_.toolPid = ws_.pid(w);

  scopeExit stopHandover([this] {
    if (st_.handover) st_.handover->stop();
    st_.handover.reset();
  });
  scopeExit joinAll([this] { joinWatchers(); });

  const int n = static_cast<int>(st_.choices.size());
  while (!s_->done.closed()) {
    uint64_t target = d_.apps->gameCaptureTarget();
    if (target != 0 && target != w) {
      if (!pause(t_.waitPoll)) return;
      continue;
    }
    if (!ws_.visible(w)) return;
    if (ws_.iconic(w)) {
      if (!pause(t_.waitPoll)) return;
      continue;
    }
    if (st_.idleStopped) {
      if (!waitWhileIdle()) return;
      st_.idleStopped = false;
      st_.pointerAway = clock_.now() - st_.lastActive > seconds(1) && !kv::pointerOver(ws_, w);
    }
    auto fr = visibleFrame(ws_, w);
    if (!fr) return;
    if (st_.upgraded) {
      st_.current = st_.hardwareIndex;
      st_.chroma = st_.askedChroma;
      st_.memoryBackoff = milliseconds(20000);
      st_.upgraded = false;
    }
    const int rate = currentWindowRate();
    const bool tryRegion = st_.prefersDesktop && st_.regionAllowed && st_.regionFailures < n;
    const bool region = tryRegion && clock_.now() > st_.regionRetry && canCaptureDesktopRegion(ws_, w, *fr);

    auto enc = std::move(st_.handover);
    st_.handover.reset();
    if (enc) {
      bool fits = enc->rate == rate && enc->desktop == region && (!region || enc->rect == *fr) &&
                  enc->rect.width() == fr->width() && enc->rect.height() == fr->height();
      if (!fits) {
        enc->stop();
        enc.reset();
      }
    }
    if (!enc) {
      enc = startWindowEncoder(st_.currentChoice(), *fr, rate, region, clock_.now() - st_.lastActive <= windowIdleAfter,
                               st_.chroma);
      if (!enc) return;
      if (enc->kind == "x264" && st_.x264Hold == zeroTime) st_.x264Hold = clock_.now() + seconds(3);
    }
    doneLatch forwardingDone;
    std::jthread nudge;
    if (!region) {
      nudge = std::jthread([this, w, &forwardingDone] {
        for (int ms : {120, 350, 900}) {
          if (!clock_.sleepFor(milliseconds(ms), forwardingDone.token())) return;
          ws_.redraw(w);
        }
      });
    }
    s_->setPipe([enc] { enc->stop(); });
    if (st_.game)
      logf("game: window %llx capture started with %s (desktop=%s, limit=%d FPS)", hx(w), enc->kind.c_str(),
           region ? "true" : "false", rate);
    s_->windowFrames = 0;
    s_->windowFrameAt = clock_.unixNanos();
    st_.restart = false;
    enc->picture = false;
    st_.regionLost = false;

    windowSupervisor sup(st_, *this, enc, *fr, tryRegion, busy_);
    std::jthread supervisor([&] { superviseWindowEncoder(sup, clock_, forwardingDone.token(), s_->done.token()); });
    std::jthread remember;
    if (!region && !st_.cls.dialog) {
      remember = std::jthread([this, enc, &forwardingDone] {
        for (int i = 0; i < 50; i++) {
          if (enc->picture) {
            shared_.rememberGood(enc->choice);
            return;
          }
          if (!clock_.sleepFor(milliseconds(100), forwardingDone.token())) return;
        }
      });
    }

    forwardOptions fo{.clock = clock_};
    fo.backlog = static_cast<size_t>(std::clamp(rate / 8, 3, 8));
    fo.picture = &enc->picture;
    const captureRect started = *fr;
    if (region) {
      fo.check = [this, w, started, emptied = false]() mutable {
        auto now = visibleFrame(ws_, w);
        bool ok = now && *now == started && canCaptureDesktopRegion(ws_, w, *now);
        if (!ok) {
          if (!emptied) s_->flushBacklog(0);
          emptied = true;
          st_.regionLost = true;
        }
        return ok;
      };
    }
    fo.statsWindow = st_.game || rate >= 30 ? w : 0;
    fo.nvenc = nvencKind(enc->kind);
    bool forwarded = forwardFLV(*s_, enc->video(), *d_.link, fo);

    forwardingDone.close();
    enc->stop();
    supervisor.join();
    remember = {};
    nudge = {};
    joinWatchers();
    if (!judge(*enc, forwarded)) return;
  }
}

bool windowStreams::stream::judge(windowEncoder& enc, bool forwarded) {
  const uint64_t w = st_.window;
  const int n = static_cast<int>(st_.choices.size());
  steadyTime now = clock_.now();
  if (st_.upgraded && st_.handover)
    logf("stream: window %llx recovered hardware encoding with %s", hx(w), st_.handover->kind.c_str());
  if (enc.picture) shared_.addPicture(w);
  if (enc.desktop && st_.handover && !st_.handover->desktop) st_.regionRetry = now + seconds(1);
  if (st_.restart || forwarded || st_.regionLost) {
    st_.backoff = milliseconds(1000);
    st_.failures = 0;
    return true;
  }
  if (enc.chroma444) {
    st_.chroma = false;
    logf("stream: window %llx retrying with standard chroma", hx(w));
    return true;
  }
  if (enc.desktop) {
    logf("stream: window %llx desktop capture unavailable with %s", hx(w), st_.currentChoice().Kind.c_str());
    st_.regionRetry = now + seconds(10);
    st_.regionFailures++;
    return true;
  }
  logf("stream: window %llx produced no picture with %s (adapter %d)", hx(w), st_.currentChoice().Kind.c_str(),
       st_.currentChoice().Adapter);
  st_.failures++;
  st_.current = (st_.current + 1) % n;
  if (st_.failures < n) return true;
  if (!st_.regionAllowed) {
    st_.regionAllowed = true;
    st_.failures = 0;
    return true;
  }
  if (st_.cls.dialog) {
    shared_.gaveUp(w, now);
    return false;
  }
  if (!pause(st_.backoff)) return false;
  st_.backoff = std::min(st_.backoff * 2, milliseconds(10000));
  return true;
}

bool windowStreams::stream::acceptsWindowInput() {
  uint64_t fg = ws_.foregroundWindow();
  return st_.window != 0 && (fg == st_.window || capturePopupOf(ws_, fg, st_.window));
}

int windowStreams::stream::currentWindowRate() {
  const uint64_t w = st_.window;
  steadyTime now = clock_.now();
  uint64_t focus = d_.facts->macFocusWindow();
  bool active = (st_.game && d_.apps->gameCaptureTarget() == w) || focus == w ||
                (focus == 0 && (isFrontWindow(ws_, w) || (st_.prefersDesktop && acceptsWindowInput()))) ||
                hints_.active(w, now) || (st_.toolPid != 0 && ws_.pid(ws_.foregroundWindow()) == st_.toolPid);
  if (active) st_.lastActive = now;
  auto idle = now - st_.lastActive;
  int rate = st_.fps;
  if (!st_.game && idle > windowIdleAfter && d_.facts->windowModeSessions() >= 5) rate = std::min(rate, 24);
  if (!st_.choices.empty() && st_.currentChoice().Kind == "x264") rate = std::min(rate, 30);
  return windowRateFor(rate, control_.budget(), idle);
}

bool windowStreams::stream::waitWhileIdle() {
  steadyTime deadline = clock_.now() + t_.idleWaitLimit;
  for (;;) {
    if (!pause(t_.idlePoll)) return false;
    if (!ws_.exists(st_.window)) return false;
    currentWindowRate();
    if (clock_.now() - st_.lastActive < seconds(1) || kv::pointerOver(ws_, st_.window)) return true;
    if (clock_.now() >= deadline) return true;
  }
}

std::shared_ptr<windowEncoder> windowStreams::stream::startWindowEncoder(const encoderChoice& c, const captureRect& r,
                                                                         int rate, bool region, bool interactive,
                                                                         bool chroma) {
  windowEncoderSpec e;
  e.kind = c.Kind;
  e.adapter = region ? -1 : c.Adapter;
  e.window = st_.window;
  e.rect = r;
  e.rate = rate;
  e.region = region;
  e.budget = budgetFor(rate);
  const int64_t b = control_.budget();
  e.fullChroma = chroma && nvencKind(c.Kind) && b <= 0;
  e.kbps = st_.kbps;
  e.threads = interactive && int64_t(r.width()) * r.height() > 500000 ? 4 : 2;
  auto args = d_.command->args(e);
  if (!args) {
    logf("stream: window %llx %s: %s", hx(st_.window), c.Kind.c_str(), args.error().msg.c_str());
    return nullptr;
  }
  if (b > 0) linkBufsize(*args, e.budget);
  auto p = d_.launcher->start(ffmpeg_, *args);
  if (!p) {
    logf("stream: window %llx %s encoder did not start: %s", hx(st_.window), c.Kind.c_str(), p.error().msg.c_str());
    return nullptr;
  }
  auto enc = std::make_shared<windowEncoder>(std::move(*p), st_.window);
  enc->rect = r;
  enc->kind = c.Kind;
  enc->choice = c;
  enc->rate = rate;
  enc->desktop = region;
  enc->chroma444 = e.fullChroma;
  enc->budget = e.budget;
  return enc;
}

void windowStreams::stream::reportReader(uint64_t id) {
  netConn* c = s_->conn();
  if (!c) return;
  auto readFull = [c](char* p, size_t n) {
    while (n > 0) {
      auto r = c->read(p, n);
      if (!r || *r == 0) return false;
      p += *r;
      n -= *r;
    }
    return true;
  };
  char head[5];
  std::string payload;
  while (readFull(head, 5)) {
    uint32_t len = (uint32_t(uint8_t(head[1])) << 24) | (uint32_t(uint8_t(head[2])) << 16) |
                   (uint32_t(uint8_t(head[3])) << 8) | uint32_t(uint8_t(head[4]));
    if (len > reportLimit) {
      // Nothing more is read as messages; the stream goes on until the Mac closes.
      char sink[4096];
      for (;;) {
        auto r = c->read(sink, sizeof sink);
        if (!r || *r == 0) break;
      }
      break;
    }
    payload.resize(len);
    if (len > 0 && !readFull(payload.data(), len)) break;
    if (head[0] == 'Q') {
      auto rep = parseLinkReport(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
      if (rep) control_.noteReport(id, rep->delayMs, rep->kbps);
    }
  }
  s_->close();
}

void windowStreams::stream::joinWatchers() {
  std::vector<std::jthread> w;
  {
    std::lock_guard lk(watchMu_);
    w.swap(watchers_);
  }
  w.clear();
}

}  // namespace kv
