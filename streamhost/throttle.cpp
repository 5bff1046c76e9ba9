#include "streamhost/throttle.h"

#include <algorithm>
#include <chrono>

namespace kv {

void throttle::wait(size_t n) {
  const int64_t cap = cap_.load(std::memory_order_relaxed);
  if (cap <= 0) return;
  std::lock_guard lk(mu_);
  const double rate = static_cast<double>(cap) * 1000 * 0.125;  // bytes a second
  const steadyTime now = clock_.now();
  if (!last_) {
    tokens_ = rate / 10;
  } else {
    double idle = std::chrono::duration<double>(now - *last_).count();
    tokens_ = std::min(tokens_ + idle * rate, rate / 5);
  }
  last_ = now;
  tokens_ -= static_cast<double>(n);
  if (tokens_ < 0) {
    double secs = std::min(-tokens_ / rate, 3.0);
    clock_.sleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs)));
  }
}

}  // namespace kv
