// The watcher of one running window encoder: every 32 ms it decides whether
// the encoder still fits the window (size, region, rate, budget, a better
// encoder), tests a replacement beside it and hands that over only once it
// has a key picture, and stops the encoder when it gives no picture, when
// the window falls idle or when its picture stalls after input. Written as
// a step function over an environment, so a test drives it in fake time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "base/tasks.h"
#include "streamhost/windowencoder.h"

namespace kv {

// The budgets differ by more than 30 %.
bool budgetMoved(int64_t a, int64_t b);
// The picture has not moved for the interval although input came after the
// last frame, at least 1.5 s ago; and the last stall restart (if any) is an
// interval ago.
bool captureStalled(steadyTime now, steadyTime lastFrame, steadyTime lastInput, steadyTime lastStallRestart,
                    std::chrono::nanoseconds interval);
struct idleFacts {
  bool pointerOver = false, pointerAway = false;
  std::chrono::nanoseconds idle{0}, sinceStart{0}, sinceFrame{0};
  int64_t frames = 0;
};
bool windowIdleNow(const idleFacts& f);
// The last keyboard or mouse input as a time of clock; the zero time when unknown.
steadyTime lastInputTime(windowSystem& ws, Clock& clock);

// What the supervisor reads of the world and asks of it.
class supervisorEnv {
 public:
  virtual ~supervisorEnv() = default;
  virtual steadyTime now() = 0;
  virtual uint64_t gameCaptureTarget() = 0;
  virtual std::optional<captureRect> frame() = 0;
  virtual bool iconic() = 0;
  virtual bool canCaptureRegion(const captureRect& r) = 0;
  // The activity rule: the frame rate now (refreshes the last active time).
  virtual int currentRate() = 0;
  virtual int budgetFor(int rate) = 0;
  virtual int64_t commitFreeMB() = 0;
  virtual bool pointerOver() = 0;
  virtual steadyTime lastInput() = 0;
  // The session's last queued picture (the zero time: none) and count.
  virtual steadyTime lastFrame() = 0;
  virtual int64_t frames() = 0;
  // The window's stream has produced a picture.
  virtual void notePicture() = 0;
  virtual std::shared_ptr<windowEncoder> startEncoder(const encoderChoice& c, const captureRect& r, int rate,
                                                      bool region, bool interactive, bool chroma) = 0;
  // Watches e's output for its first key picture and calls done with the
  // result (on a task of the environment's own).
  virtual void watchKeyframe(std::shared_ptr<windowEncoder> e, std::function<void(result<void>)> done) = 0;
};

class windowSupervisor {
 public:
  // running: the encoder the loop forwards; tryRegion: region capture may
  // be tried in this pass; busy: the window streams' one slot for a test
  // replacement.
  windowSupervisor(windowStreamState& st, supervisorEnv& env, std::shared_ptr<windowEncoder> running, captureRect rect0,
                   bool tryRegion, std::atomic<int32_t>& busy);
  ~windowSupervisor();  // finish()
  windowSupervisor(const windowSupervisor&) = delete;
  windowSupervisor& operator=(const windowSupervisor&) = delete;

  // One tick; false when the supervisor has ended (the running encoder
  // stopped where it decided so).
  bool step();
  // The session ended: stop the running encoder.
  void sessionDone();
  // Every way out: a replacement still under test is stopped and the
  // replacement slot given back when this test held it. Once.
  void finish();
  bool testing() const { return signal_ != nullptr; }

 private:
  bool end(bool restart);
  void failedUpgrade(bool memory, steadyTime now);
  void forgetTest();

  windowStreamState& st_;
  supervisorEnv& env_;
  std::shared_ptr<windowEncoder> running_;
  captureRect rect0_;
  bool tryRegion_;
  std::atomic<int32_t>& busy_;
  steadyTime start_;
  int stable_ = 0;
  std::optional<captureRect> prev_;
  std::shared_ptr<windowEncoder> replacement_;
  std::shared_ptr<boundedQueue<result<void>>> signal_;
  steadyTime deadline_{};
  bool memoryTest_ = false, upgradeTest_ = false, softChange_ = false;
  bool finished_ = false;
};

// Runs sup every 32 ms until it ends, the forwarding ends or the session's
// done closes; finishes it on every way out.
void superviseWindowEncoder(windowSupervisor& sup, Clock& clock, std::stop_token forwardingDone,
                            std::stop_token sessionDone);

}  // namespace kv
