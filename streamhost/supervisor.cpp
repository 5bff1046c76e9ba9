#include "streamhost/supervisor.h"

#include <algorithm>

#include "base/log.h"

namespace kv {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const steadyTime zeroTime{};

template <class D>
D doubled(D d, D cap) {
  return std::min(d * 2, cap);
}

long long wholeMs(std::chrono::nanoseconds d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

}  // namespace

bool budgetMoved(int64_t a, int64_t b) {
  if (a == b) return false;
  return std::min(a, b) * 130 < std::max(a, b) * 100;
}

bool captureStalled(steadyTime now, steadyTime lastFrame, steadyTime lastInput, steadyTime lastStallRestart,
                    std::chrono::nanoseconds interval) {
  if (lastInput == zeroTime || lastFrame == zeroTime) return false;
  if (lastInput <= lastFrame + milliseconds(200)) return false;
  if (now - lastInput < milliseconds(1500) || now - lastFrame < interval) return false;
  return lastStallRestart == zeroTime || now - lastStallRestart >= interval;
}

bool windowIdleNow(const idleFacts& f) {
  if (f.pointerOver || f.idle < seconds(15)) return false;
  bool awayAfterWait = f.pointerAway && f.frames >= 1 && f.frames <= 3 && f.sinceStart > seconds(2);
  bool still = f.sinceFrame > seconds(15) && f.sinceStart > seconds(15);
  return awayAfterWait || still;
}

steadyTime lastInputTime(windowSystem& ws, Clock& clock) {
  auto since = ws.sinceLastInput();
  if (!since) return zeroTime;
  return clock.now() - milliseconds(*since);
}

windowSupervisor::windowSupervisor(windowStreamState& st, supervisorEnv& env, std::shared_ptr<windowEncoder> running,
                                   captureRect rect0, bool tryRegion, std::atomic<int32_t>& busy)
    : st_(st),
      env_(env),
      running_(std::move(running)),
      rect0_(rect0),
      tryRegion_(tryRegion),
      busy_(busy),
      start_(env.now()),
      prev_(rect0) {}

windowSupervisor::~windowSupervisor() { finish(); }

bool windowSupervisor::end(bool restart) {
  if (restart) st_.restart = true;
  running_->stop();
  return false;
}

void windowSupervisor::sessionDone() { running_->stop(); }

void windowSupervisor::forgetTest() {
  if (replacement_) replacement_->stop();
  replacement_.reset();
  signal_.reset();
  busy_.store(0);
}

void windowSupervisor::failedUpgrade(bool memory, steadyTime now) {
  if (memory) {
    st_.memoryRetry = now + st_.memoryBackoff;
    st_.memoryBackoff = doubled(st_.memoryBackoff, milliseconds(300000));
  } else {
    st_.x264Hold = now + seconds(4);
    st_.hardwareIndex = nextHardwareEncoder(st_.choices, st_.hardwareIndex);
  }
}

void windowSupervisor::finish() {
  if (finished_) return;
  finished_ = true;
  if (replacement_) replacement_->stop();
  replacement_.reset();
  if (signal_) {
    signal_.reset();
    busy_.store(0);
  }
}

bool windowSupervisor::step() {
  const uint64_t w = st_.window;
  uint64_t target = env_.gameCaptureTarget();
  if (target != 0 && target != w) return end(true);

  auto frame = env_.frame();
  bool minimised = env_.iconic();
  steadyTime now = env_.now();
  bool regionOK = tryRegion_ && now > st_.regionRetry && frame && env_.canCaptureRegion(*frame);
  stable_ = frame == prev_ ? stable_ + 1 : 0;
  prev_ = frame;
  const bool picture = running_->picture.load();
  if (picture) env_.notePicture();
  const int N = env_.currentRate();
  if (!frame || minimised) return end(true);

  const bool runDesktop = running_->desktop;
  const auto idle = now - st_.lastActive;
  const std::string& kind = st_.currentChoice().Kind;
  bool sizeChanged =
      !runDesktop && (frame->width() != rect0_.width() || frame->height() != rect0_.height()) && stable_ >= 2;
  bool regionMoved = runDesktop && regionOK && *frame != rect0_ && stable_ >= 3;
  bool hardwareUp =
      !st_.cls.popup && st_.hardwareIndex >= 0 && kind == "x264" && idle <= seconds(4) && now > st_.x264Hold;
  bool memoryUp = false;
  if (!hardwareUp && !st_.cls.popup && !st_.cls.dialog && !st_.game && !runDesktop && st_.preferredHardwareIndex >= 0 &&
      kind != "x264" && (st_.current != st_.preferredHardwareIndex || st_.chroma != st_.askedChroma) && picture) {
    memoryUp = now > st_.memoryRetry && env_.commitFreeMB() > 2000;
    if (memoryUp) st_.hardwareIndex = st_.preferredHardwareIndex;
  }
  const int B = env_.budgetFor(N);
  const bool upgrade = hardwareUp || memoryUp;
  const bool softCandidate = runDesktop == regionOK && !regionMoved;
  const bool allowed = upgrade || !softCandidate || now > st_.changeRetry;
  const bool wanted = allowed && (N != running_->rate || regionOK != runDesktop || upgrade || sizeChanged ||
                                  regionMoved || budgetMoved(B, running_->budget));

  if (wanted && !testing()) {
    int32_t free = 0;
    if (busy_.compare_exchange_strong(free, 1)) {
      softChange_ = softCandidate && !upgrade;
      memoryTest_ = memoryUp;
      upgradeTest_ = upgrade;
      if (upgrade)
        replacement_ = env_.startEncoder(st_.choices[static_cast<size_t>(st_.hardwareIndex)], *frame, st_.fps, regionOK,
                                         true, st_.askedChroma);
      else
        replacement_ = env_.startEncoder(st_.currentChoice(), *frame, N, regionOK, true, st_.chroma);
      if (!replacement_) {
        busy_.store(0);
        if (memoryUp || hardwareUp) {
          failedUpgrade(memoryUp, now);
        } else if (!softChange_ || !picture) {
          return end(true);
        } else {
          st_.changeRetry = now + st_.changeBackoff;
          st_.changeBackoff = doubled(st_.changeBackoff, milliseconds(60000));
        }
        return true;
      }
      signal_ = std::make_shared<boundedQueue<result<void>>>(1);
      deadline_ = now + (runDesktop ? milliseconds(800) : milliseconds(2000));
      env_.watchKeyframe(replacement_, [sig = signal_](result<void> r) { sig->send(std::move(r)); });
    }
  }

  if (testing()) {
    auto r = signal_->tryReceive();
    if (r && *r) {
      st_.handover = std::move(replacement_);
      replacement_.reset();
      st_.upgraded = upgradeTest_;
      if (softChange_) st_.changeBackoff = milliseconds(2000);
    }
    if (!r && now < deadline_) return true;
    if (upgradeTest_ && !st_.handover) {
      forgetTest();
      failedUpgrade(memoryTest_, now);
      return true;
    }
    if (softChange_ && !st_.handover && picture) {
      logf("stream: window %llx replacement encoder did not start (%lld MB memory free), keeping the running one",
           static_cast<unsigned long long>(w), static_cast<long long>(env_.commitFreeMB()));
      forgetTest();
      st_.changeRetry = now + st_.changeBackoff;
      st_.changeBackoff = doubled(st_.changeBackoff, milliseconds(60000));
      return true;
    }
    return end(true);
  }

  if (!picture && now - start_ > st_.noPictureLimit) return end(false);
  const steadyTime lastFrame = env_.lastFrame();
  const int64_t frames = env_.frames();
  if (!st_.game && !st_.cls.popup) {
    idleFacts f;
    f.pointerOver = env_.pointerOver();
    f.pointerAway = st_.pointerAway;
    f.idle = idle;
    f.sinceStart = now - start_;
    f.sinceFrame = lastFrame == zeroTime ? std::chrono::nanoseconds::max() : now - lastFrame;
    f.frames = frames;
    if (windowIdleNow(f)) {
      st_.idleStopped = true;
      return end(true);
    }
  }
  if (st_.stallRestarted && frames > 3) {
    st_.stallRestarted = false;
    st_.stallInterval = milliseconds(3000);
  }
  if (picture && !st_.game && !st_.cls.popup && idle <= seconds(1) &&
      captureStalled(now, lastFrame, env_.lastInput(), st_.lastStallRestart, st_.stallInterval)) {
    logf(
        "stream: window %llx gave no picture for %lld ms after input, starting its capture afresh (next check in %lld "
        "s)",
        static_cast<unsigned long long>(w), wholeMs(now - lastFrame),
        static_cast<long long>(std::chrono::duration_cast<seconds>(st_.stallInterval).count()));
    if (st_.stallRestarted) st_.stallInterval = doubled(st_.stallInterval, milliseconds(60000));
    st_.lastStallRestart = now;
    st_.stallRestarted = true;
    return end(true);
  }
  return true;
}

void superviseWindowEncoder(windowSupervisor& sup, Clock& clock, std::stop_token forwardingDone,
                            std::stop_token sessionDone) {
  ticker t(clock, milliseconds(32));
  while (t.wait(forwardingDone) != ticker::event::stopped) {
    if (sessionDone.stop_requested()) {
      sup.sessionDone();
      break;
    }
    if (!sup.step()) break;
  }
  sup.finish();
}

}  // namespace kv
