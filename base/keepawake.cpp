#include "base/keepawake.h"

#include <atomic>

namespace kv {
namespace {

// Never destroyed: requests may still come while the process exits.
valueSlot<bool>& queue() {
  static auto* q = new valueSlot<bool>;
  return *q;
}

std::atomic<bool>& taskRuns() {
  static std::atomic<bool> runs{false};
  return runs;
}

}  // namespace

void keepAwake(bool on) { queue().put(on); }

keepAwakeTask startKeepAwake() {
  keepAwakeTask t;
  if (taskRuns().exchange(true)) return t;
  t.th_ = std::jthread([](std::stop_token stop) { keepAwakeLoop(queue(), applyExecutionState, stop); });
  return t;
}

keepAwakeTask::~keepAwakeTask() {
  if (!th_.joinable()) return;
  th_.request_stop();
  th_.join();
  taskRuns() = false;
}

void keepAwakeLoop(valueSlot<bool>& q, const std::function<void(bool)>& apply, std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto v = q.take(stop);
    if (v) apply(*v);
  }
}

}  // namespace kv
