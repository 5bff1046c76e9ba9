// The process-wide send pace: while a link test cap is set, every byte any
// stream connection writes passes through one token bucket at that rate, so
// a slow link can be imitated on a fast one. Without a cap it does nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/tasks.h"

namespace kv {

class throttle {
 public:
  // testCap: the cap in kbit/s, 0 or less for none; read on every call.
  explicit throttle(const std::atomic<int64_t>& testCap, Clock& clock) : cap_(testCap), clock_(clock) {}

  // Returns when n more bytes may be written. The lock is held through the
  // sleep, so every writer shares the one pace; no sleep is longer than 3 s.
  void wait(size_t n);

 private:
  const std::atomic<int64_t>& cap_;
  Clock& clock_;
  std::mutex mu_;
  double tokens_ = 0;               // bytes that may go without waiting; may be negative
  std::optional<steadyTime> last_;  // the previous paced call; none before the first
};

}  // namespace kv
