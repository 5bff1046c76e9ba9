// Work started now or after a short delay, on a thread of its own, by an
// owner that must not return before it is over: stop() (and the destructor)
// cuts every delay still running short, so that work never starts, and
// waits for the work already under way. Nothing is detached (base/taskgroup.h
// says why).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/taskgroup.h"
#include "base/tasks.h"

namespace kv {

class delayedTasks {
 public:
  explicit delayedTasks(Clock& clock = systemClock()) : clock_(clock) {}
  delayedTasks(const delayedTasks&) = delete;
  delayedTasks& operator=(const delayedTasks&) = delete;
  ~delayedTasks() { stop(); }

  // Runs fn after delay unless stop() comes first. After stop() nothing runs.
  void after(std::chrono::nanoseconds delay, std::function<void()> fn) {
    if (stop_.closed()) return;
    // The delay counts from this call, not from the moment the thread runs.
    steadyTime at = clock_.now() + std::chrono::duration_cast<steadyTime::duration>(delay);
    tasks_.spawn([this, at, fn = std::move(fn)] {
      if (clock_.now() < at) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lk(mu);
        clock_.waitUntil(lk, cv, stop_.token(), at, [] { return false; });
      }
      if (stop_.closed()) return;
      fn();
    });
  }

  void stop() {
    stop_.close();
    tasks_.wait();
  }

 private:
  Clock& clock_;
  doneLatch stop_;
  taskGroup tasks_;  // last: waited for before the latch goes
};

}  // namespace kv
