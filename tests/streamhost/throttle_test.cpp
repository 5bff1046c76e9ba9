// The send pace on a clock whose sleeps pass at once.
#include "streamhost/throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "tests/support/instant_clock.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

using testing::instantClock;

TEST(Throttle, TokenBucketSteps) {
  std::atomic<int64_t> cap{8000};  // 1,000,000 bytes a second
  instantClock clock;
  throttle t(cap, clock);
  struct step {
    std::chrono::milliseconds idle;
    size_t n;
    long long wantSleepUs;  // -1: no sleep
  };
  step steps[] = {
      {0ms, 100000, -1},        // the first call starts with a tenth of a second's worth
      {0ms, 50000, 50000},      // nothing left: 50 ms
      {1000ms, 150000, -1},     // a long idle refills a fifth of a second's worth at most
      {0ms, 100000, 50000},     // 200000 − 150000 − 100000
      {0ms, 10000000, 3000000}  // never more than 3 s
  };
  for (const auto& s : steps) {
    clock.advance(s.idle);
    size_t before = clock.sleeps<std::chrono::microseconds>().size();
    t.wait(s.n);
    if (s.wantSleepUs < 0) {
      EXPECT_EQ(clock.sleeps<std::chrono::microseconds>().size(), before) << s.n;
    } else {
      auto sleeps = clock.sleeps<std::chrono::microseconds>();
      ASSERT_EQ(sleeps.size(), before + 1) << s.n;
      EXPECT_NEAR(sleeps.back(), s.wantSleepUs, 1) << s.n;
    }
  }
}

TEST(Throttle, PacesToTheCapAndIsOffWithoutOne) {
  std::atomic<int64_t> cap{0};
  instantClock clock;
  throttle t(cap, clock);
  for (int i = 0; i < 100; i++) t.wait(1 << 20);
  EXPECT_TRUE(clock.sleeps<std::chrono::microseconds>().empty());
  EXPECT_EQ(clock.now(), steadyTime{} + 1h);

  cap = 4000;  // 500,000 bytes a second
  const auto start = clock.now();
  for (int i = 0; i < 1000; i++) t.wait(5000);  // 5 MB
  double secs = std::chrono::duration<double>(clock.now() - start).count();
  // 10 s of pace less the first tenth of a second's worth.
  EXPECT_NEAR(secs, 9.9, 0.01);
}

}  // namespace
}  // namespace kv
