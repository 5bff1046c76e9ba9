// The real clock's wait, one file per platform.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "base/tasks.h"

namespace kv {

// Waits on cv (lk held) until pred() holds, stop is requested or the steady
// clock reaches deadline (steadyTime::max() waits without one). Returns pred().
bool realWaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token stop,
                   steadyTime deadline, const std::function<bool()>& pred);

}  // namespace kv
