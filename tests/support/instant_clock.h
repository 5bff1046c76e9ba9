// A clock whose waits pass at once: each wait moves it to its deadline and
// is written down, so code that sleeps runs through its timeline at full
// speed and the test reads back the sleeps it took.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "base/tasks.h"

namespace kv::testing {

class instantClock final : public Clock {
 public:
  steadyTime now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  long long unixNanos() const override { return 0; }
  bool waitUntil(std::unique_lock<std::mutex>&, std::condition_variable_any&, std::stop_token stop, steadyTime deadline,
                 const std::function<bool()>& pred) override {
    if (stop.stop_requested()) return pred();
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(deadline - now_);
      now_ = std::max(now_, deadline);
    }
    if (onSleep) onSleep();
    return pred();
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  // The sleeps so far, in unit D (truncated).
  template <class D>
  std::vector<long long> sleeps() const {
    std::lock_guard lk(mu_);
    std::vector<long long> out;
    for (auto d : sleeps_) out.push_back(std::chrono::duration_cast<D>(d).count());
    return out;
  }
  // Runs after each sleep, on the sleeping thread.
  std::function<void()> onSleep;

 private:
  mutable std::mutex mu_;
  steadyTime now_ = steadyTime{} + std::chrono::hours(1);
  std::vector<std::chrono::nanoseconds> sleeps_;
};

}  // namespace kv::testing
