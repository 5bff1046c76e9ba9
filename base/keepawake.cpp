#include "base/keepawake.h"

#include <mutex>
#include <thread>

namespace kv {
namespace {

// Never destroyed: the task still waits on it while the process exits.
valueSlot<bool>& queue() {
  static auto* q = new valueSlot<bool>;
  return *q;
}

}  // namespace

void keepAwake(bool on) { queue().put(on); }

void startKeepAwake() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Lives as long as the process; Windows drops the request when it ends.
    std::thread([] { keepAwakeLoop(queue(), applyExecutionState, {}); }).detach();
  });
}

void keepAwakeLoop(valueSlot<bool>& q, const std::function<void(bool)>& apply, std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto v = q.take(stop);
    if (v) apply(*v);
  }
}

}  // namespace kv
