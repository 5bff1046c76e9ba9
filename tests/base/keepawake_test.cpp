#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "base/keepawake.h"
#include "tests/support/eventually.h"

using namespace kv;
using namespace std::chrono_literals;

TEST(KeepAwake, NewestRequestWins) {
  // Requests put before the task takes one: only the newest is applied.
  valueSlot<bool> q;
  q.put(true);
  q.put(true);
  q.put(false);
  std::mutex mu;
  std::vector<bool> applied;
  std::jthread task([&](std::stop_token st) {
    keepAwakeLoop(
        q,
        [&](bool on) {
          std::lock_guard lk(mu);
          applied.push_back(on);
        },
        st);
  });
  auto waitFor = [&](size_t n) {
    test::eventually([&] {
      std::lock_guard lk(mu);
      return applied.size() >= n;
    });
  };
  waitFor(1);
  q.put(true);
  waitFor(2);
  q.put(true);  // equal values are applied again
  waitFor(3);
  task.request_stop();
  task.join();
  std::lock_guard lk(mu);
  EXPECT_EQ(applied, (std::vector<bool>{false, true, true}));
}

TEST(KeepAwake, ProcessTaskStartsOnceAndEndsWithItsHolder) {
  for (int round = 0; round < 3; round++) {
    keepAwakeTask first = startKeepAwake();
    keepAwakeTask second = startKeepAwake();
    EXPECT_TRUE(first.running());
    EXPECT_FALSE(second.running());
    keepAwakeTask moved = std::move(first);
    EXPECT_TRUE(moved.running());
    keepAwake(true);
    keepAwake(false);  // never waits, whatever the task is doing
    // The holders end here: the task is stopped and joined, so the next
    // round starts a new one.
  }
}
