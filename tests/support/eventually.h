// Waiting in tests for what other threads do.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kv::test {

// Waits until cond holds or limit of real time passes, running step between
// polls; gives cond(). The step is what the wait does meanwhile (pump this
// thread's window messages, move a fake clock on, ...) and takes its own bit
// of time: a step that neither sleeps nor waits spins.
inline bool eventually(const std::function<bool()>& cond, const std::function<void()>& step,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    step();
  }
  return cond();
}

// Waits, polling, until cond holds or limit of real time passes; gives
// cond(). The bound is on the clock, not on a number of polls, and generous:
// a loaded machine (or Wine) may take long, a sound run returns at the first
// poll that holds.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return eventually(cond, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }, limit);
}

}  // namespace kv::test
