#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/delayed_tasks.h"
#include "base/taskgroup.h"
#include "base/tasks.h"
#include "tests/support/eventually.h"

using namespace kv;
using namespace std::chrono_literals;

TEST(Tasks, SignalMergesAndNeverBlocksSenders) {
  wakeup s;
  for (int i = 0; i < 100; i++) s.notify();
  EXPECT_TRUE(s.tryTake());
  EXPECT_FALSE(s.tryTake());
  std::stop_source src;
  EXPECT_FALSE(s.waitUntil(src.get_token(), std::chrono::steady_clock::now() + 5ms));
}

TEST(Tasks, DoneLatchClosesOnce) {
  doneLatch d;
  EXPECT_FALSE(d.closed());
  std::atomic<int> woke = 0;
  std::thread t([&] {
    d.wait(10s);
    woke++;
  });
  EXPECT_TRUE(d.close());
  EXPECT_FALSE(d.close());
  t.join();
  EXPECT_EQ(woke, 1);
  EXPECT_TRUE(d.closed());
}

TEST(Tasks, ValueSlotKeepsNewest) {
  valueSlot<bool> slot;
  slot.put(true);
  slot.put(false);
  std::stop_source src;
  auto v = slot.take(src.get_token(), std::chrono::steady_clock::now() + 10ms);
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
  EXPECT_FALSE(slot.take(src.get_token(), std::chrono::steady_clock::now() + 5ms));
}

TEST(Tasks, BoundedQueueRefusesWhenFull) {
  boundedQueue<int> q(2);
  EXPECT_TRUE(q.send(1));
  EXPECT_TRUE(q.send(2));
  EXPECT_FALSE(q.send(3));
  std::stop_source src;
  EXPECT_EQ(*q.receive(src.get_token()), 1);
  EXPECT_EQ(*q.receive(src.get_token()), 2);
  q.close();
  EXPECT_FALSE(q.receive(src.get_token()));
  EXPECT_FALSE(q.send(4));
}

TEST(Tasks, StopWakesWaiters) {
  boundedQueue<int> q(1);
  std::jthread t([&](std::stop_token st) { EXPECT_FALSE(q.receive(st)); });
  std::this_thread::sleep_for(10ms);
  t.request_stop();
}

TEST(Tasks, TickerWithFakeClock) {
  fakeClock clock;
  ticker tk(clock, 5s);
  std::atomic<int> ticks = 0, kicks = 0;
  // The loop waits once per pass through the gate, so the test knows when
  // nobody waits.
  boundedQueue<int> gate(16);
  auto open = [&] { ASSERT_TRUE(gate.send(1)); };
  std::jthread loop([&](std::stop_token st) {
    for (;;) {
      if (!gate.receive(st)) return;
      auto e = tk.wait(st);
      if (e == ticker::event::stopped) return;
      (e == ticker::event::tick ? ticks : kicks)++;
    }
  });
  auto waitFor = [](auto pred) { test::eventually(pred, 30s); };
  open();
  clock.advance(4s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks, 0);
  clock.advance(1s);
  waitFor([&] { return ticks == 1; });
  EXPECT_EQ(ticks, 1);
  // Two kicks while nobody waits are one kick.
  tk.kick();
  tk.kick();
  open();
  waitFor([&] { return kicks >= 1; });
  open();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(kicks, 1);
  clock.advance(5s);
  waitFor([&] { return ticks == 2; });
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(kicks, 1);
  loop.request_stop();
  open();
}

TEST(Tasks, FakeClockSleep) {
  fakeClock clock;
  std::atomic<bool> done = false;
  std::thread t([&] {
    clock.sleepFor(60s);
    done = true;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(done);
  // The sleeper may start late: keep time moving until it has woken.
  EXPECT_TRUE(test::eventually([&] { return done.load(); },
                               [&] {
                                 clock.advance(61s);
                                 std::this_thread::sleep_for(1ms);
                               }));
  t.join();
  long long before = clock.unixSeconds();
  clock.advance(2s);
  EXPECT_EQ(clock.unixSeconds(), before + 2);
}

// Many short tasks started in bursts, as a stream's session starts its
// producers: every one runs, wait() returns only once all have ended
// (tasks they start included), and a group going away waits for the rest.
TEST(TaskGroup, EveryShortTaskRunsAndIsWaitedFor) {
  std::atomic<int> ran{0};
  for (int round = 1; round <= 120; round++) {
    taskGroup g;
    for (int i = 0; i < 4; i++) g.spawn([&] { ran++; });
    if (round % 2 == 0) {
      g.spawn([&] { g.spawn([&] { ran++; }); });
      g.wait();
      EXPECT_EQ(g.running(), 0u);
    }
    // Odd rounds: the destructor waits.
  }
  EXPECT_EQ(ran.load(), 120 * 4 + 60);
}

TEST(TaskGroup, ALongLivedGroupKeepsRunningTasksWhileFinishedOnesAreJoined) {
  taskGroup g;
  std::atomic<int> ran{0};
  doneLatch release;
  g.spawn([&] { release.wait(60s); });
  for (int i = 0; i < 200; i++) g.spawn([&] { ran++; });
  EXPECT_GE(g.running(), 1u);
  release.close();
  g.wait();
  EXPECT_EQ(ran.load(), 200);
  EXPECT_EQ(g.running(), 0u);
}

// Delayed work on the clock it is given; stop cuts the delays short (that
// work never runs) and waits for the work already under way.
TEST(DelayedTasks, RunsAfterItsDelayAndStopCancelsOnlyWhatHasNotStarted) {
  fakeClock clock;
  std::atomic<int> soon{0}, late{0}, never{0};
  doneLatch inside, letGo;
  std::atomic<bool> slowDone{false};
  {
    delayedTasks d(clock);
    d.after(std::chrono::nanoseconds::zero(), [&] { soon++; });
    d.after(5s, [&] { late++; });
    d.after(1h, [&] { never++; });
    d.after(std::chrono::nanoseconds::zero(), [&] {
      inside.close();
      letGo.wait(60s);
      slowDone = true;
    });
    test::eventually([&] { return soon != 0; });
    EXPECT_EQ(soon, 1);
    EXPECT_EQ(late, 0);
    clock.advance(5s);
    test::eventually([&] { return late != 0; });
    EXPECT_EQ(late, 1);
    ASSERT_TRUE(inside.wait(60s));
    std::jthread release([&] {
      std::this_thread::sleep_for(20ms);
      letGo.close();
    });
    d.stop();
    // stop() returned: the running task had ended, the hour-long one was cut short.
    EXPECT_TRUE(slowDone);
    d.after(std::chrono::nanoseconds::zero(), [&] { never++; });  // after stop: nothing
  }
  EXPECT_EQ(never, 0);
}
