#include "base/tasks_sys.h"

namespace kv {

bool realWaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token stop,
                   steadyTime deadline, const std::function<bool()>& pred) {
  if (deadline == steadyTime::max()) {
    cv.wait(lk, stop, pred);
    return pred();
  }
  return cv.wait_until(lk, stop, deadline, pred);
}

}  // namespace kv
