#include "base/tasks_sys.h"

namespace kv {

// The stop request is looked at between short waits instead of through the
// stop-token waits: with the mingw g++ 12 runtime their stop_callback can
// lose its wake-up and leave the waiter hung past its deadline. Notifies
// still wake at once; a stop is seen within one slice.
bool realWaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token stop,
                   steadyTime deadline, const std::function<bool()>& pred) {
  auto woken = [&] { return pred() || stop.stop_requested(); };
  while (!woken()) {
    auto n = std::chrono::steady_clock::now();
    if (n >= deadline) break;
    auto slice = n + std::chrono::milliseconds(50);
    cv.wait_until(lk, deadline < slice ? deadline : slice, woken);
  }
  return pred();
}

}  // namespace kv
