// The link controller as a simulation: each step is one second of reports,
// dropped bursts and sent bytes, then a tick, on a clock that moves only
// when told to.
#include "streamhost/linkcontrol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "tests/support/log_capture.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

struct second {
  int repeat;
  int64_t sentKbps;
  int drops;
  int64_t delayMs;
  int64_t gotKbps;       // -1: no report this second
  int64_t want;          // the budget after each of the repeats
  int64_t testCap = -1;  // -1: leave it
};

void run(linkControl& lc, fakeClock& clock, const std::vector<second>& steps) {
  const uint64_t id = lc.newSession();
  int at = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    const second& s = steps[i];
    if (s.testCap >= 0) lc.setTestCap(s.testCap);
    for (int r = 0; r < s.repeat; ++r) {
      ++at;
      clock.advance(1s);
      if (s.gotKbps >= 0) lc.noteReport(id, s.delayMs, s.gotKbps);
      for (int d = 0; d < s.drops; ++d) lc.noteDrop();
      lc.noteSent(s.sentKbps * 125);
      lc.tick(clock.now());
      ASSERT_EQ(lc.budget(), s.want) << "step " << i << ", second " << at;
    }
  }
}

TEST(LinkControl, CutsFromTroubleAfterSettling) {
  fakeClock clock;
  linkControl lc(true, clock, false);
  run(lc, clock,
      {
          {5, 10000, 0, 0, -1, 0},      // clean: the peak is 10000
          {2, 2000, 2, 0, 2000, 0},     // no budget yet: two troubled ticks do nothing
          {1, 2000, 2, 0, 2000, 5000},  // the third: max(80 % of 2000, half the peak)
          {3, 2000, 2, 0, 2000, 5000},  // settling after the change
          {1, 2000, 2, 0, 2000, 2500},  // one troubled tick halves a budget
          {3, 2000, 2, 0, 2000, 2500},
          {1, 2000, 2, 0, 2400, 2500},  // the Mac still gets 96 %: kept
          {1, 1000, 2, 0, 1000, 1250},  // not settling: that was no change
          {3, 200, 2, 0, 200, 1250},
          {1, 200, 2, 0, 200, 625},  // the 300 floor is below half
          {3, 200, 2, 0, 270, 625},
          {1, 200, 2, 0, 270, 312},
          {3, 200, 2, 0, 270, 312},
          {1, 200, 2, 0, 270, 300},  // floor 300 over half of 312
          {3, 100, 2, 0, 100, 300},
          {1, 100, 2, 0, 100, 300},  // the floor is not below the budget: kept
          {1, 100, 1, 0, 100, 300},  // one burst is no trouble
      });
}

TEST(LinkControl, LateFramesNeedTwoTicksInARow) {
  fakeClock clock;
  linkControl lc(true, clock, false);
  run(lc, clock,
      {
          {2, 1000, 0, 150, 1000, 0},  // late, then trouble (run 1)
          {1, 1000, 0, 100, 1000, 0},  // below 120: count starts again
          {2, 1000, 0, 150, 1000, 0},
          {1, 1000, 0, 125, 1000, 0},  // fell by more than 20
          {1, 1000, 0, 150, 1000, 0},
          {1, 1000, 0, 0, -1, 0},        // last report 1 s old: still fresh, trouble run 1
          {1, 1000, 0, 0, -1, 0},        // 2 s old: no fresh report, count starts again
          {3, 1000, 0, 150, 1000, 0},    // late, trouble run 1, 2
          {1, 1000, 0, 140, 1000, 800},  // fell by only 10: run 3 cuts to 80 % of 1000
      });
}

TEST(LinkControl, RaisesAfterCleanSecondsWithinTheCutsMemory) {
  fakeClock clock;
  linkControl lc(true, clock, false);
  run(lc, clock,
      {
          {2, 20000, 2, 0, 20000, 0},
          {1, 20000, 2, 0, 20000, 16000},  // cut at 20000 got through
          {9, 0, 0, 0, -1, 16000},         // clean for less than 10 s
          {1, 0, 0, 0, -1, 18000},         // doubling held to 90 % of the failed 20000
          {109, 0, 0, 0, -1, 18000},       // 18000 again is no raise
          {1, 0, 0, 0, -1, 36000},         // 120 s after the cut: doubled
          {5, 0, 0, 0, -1, 36000},         // unchanged for less than 6 s
          {1, 0, 0, 0, -1, 0},             // doubling passes 40000: removed
          {3, 0, 0, 0, -1, 0},
      });
}

TEST(LinkControl, CleanPeakKeepsTheLastThirtyTicks) {
  fakeClock clock;
  linkControl lc(true, clock, false);
  run(lc, clock,
      {
          {1, 20000, 0, 0, -1, 0},
          {30, 4000, 0, 0, -1, 0},  // the 20000 is written over
          {2, 1000, 2, 0, 1000, 0},
          {1, 1000, 2, 0, 1000, 2000},  // half of 4000 over 80 % of 1000
      });
}

TEST(LinkControl, OffUnlessSwitchedOnOrTestCapped) {
  fakeClock clock;
  linkControl lc(false, clock, false);
  run(lc, clock,
      {
          {10, 10000, 3, 300, 1000, 0},       // off: nothing counts
          {2, 10000, 3, 300, 1000, 0, 2000},  // a test cap turns it on
          {1, 10000, 3, 300, 1000, 800},
          {1, 10000, 3, 300, 1000, 0, 0},  // cap cleared: budget forced off
          {3, 10000, 3, 300, 1000, 0},
      });
  lc.setTestCap(-5);
  EXPECT_EQ(lc.testCap(), 0);
}

TEST(LinkControl, SessionsAndTheirReports) {
  fakeClock clock;
  linkControl lc(true, clock, false);
  EXPECT_EQ(lc.newSession(), 1u);
  const uint64_t b = lc.newSession();
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(lc.openSessions(), 2);
  // Two sessions' rates add up; an ended session's report no longer counts.
  test::logCapture caught;
  for (int i = 0; i < 3; ++i) {
    clock.advance(1s);
    lc.noteReport(1, 0, 1000);
    lc.noteReport(b, 0, 1500);
    lc.noteDrop();
    lc.noteDrop();
    lc.tick(clock.now());
  }
  EXPECT_EQ(lc.budget(), 2000);  // 80 % of 2500
  lc.endSession(b);
  EXPECT_EQ(lc.openSessions(), 1);
  EXPECT_EQ(lc.newSession(), 3u);
  for (int i = 0; i < 4; ++i) {
    clock.advance(1s);
    lc.noteReport(1, 0, 1000);
    lc.noteDrop();
    lc.noteDrop();
    lc.tick(clock.now());
  }
  const auto lines = caught.stop();
  EXPECT_EQ(lc.budget(), 1000);  // half of 2000 over 80 % of 1000
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("link: slow connection (frames 0 ms late, 6 dropped bursts, 2500 kbit/s got through): video "
                          "budget 2000 kbit/s"),
            std::string::npos)
      << lines[0];
}

TEST(LinkControl, ReportPayloads) {
  struct c {
    std::vector<uint8_t> p;
    bool ok;
    int64_t delay, kbps;
  } cases[] = {
      {{0x00, 0x96, 0x00, 0x00, 0x07, 0xd0}, true, 150, 2000},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, true, 65535, 4294967295LL},  // unsigned, extra ignored
      {{0x00, 0x96, 0x00, 0x00, 0x07}, false, 0, 0},
      {{}, false, 0, 0},
  };
  for (const auto& k : cases) {
    auto r = parseLinkReport(k.p);
    ASSERT_EQ(r.has_value(), k.ok) << k.p.size();
    if (r) {
      EXPECT_EQ(r->delayMs, k.delay);
      EXPECT_EQ(r->kbps, k.kbps);
    }
  }
}

}  // namespace
}  // namespace kv
