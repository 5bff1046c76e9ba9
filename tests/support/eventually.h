// Waiting in tests for what other threads do.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kv::test {

// Waits, polling, until cond holds or limit of real time passes; gives
// cond(). The bound is on the clock, not on a number of polls, and generous:
// a loaded machine (or Wine) may take long, a sound run returns at the first
// poll that holds.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace kv::test
