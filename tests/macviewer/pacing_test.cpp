#include "macviewer/pacing.h"

#include <gtest/gtest.h>

#include "tests/macviewer/viewer_rig.h"
#include "tests/support/eventually.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

// A picture decoded at steady time t (Unix ms tu), captured at the Mac's cap.
std::shared_ptr<macBitmap> pic(steadyTime t, int64_t tu, int64_t cap, int32_t w = 10) {
  auto b = std::make_shared<macBitmap>();
  b->decodedAt = t;
  b->decodedUnixMs = tu;
  b->capturedMs = cap;
  b->w = w;
  b->bounds.w = w;
  return b;
}

const steadyTime t0 = steadyTime{} + 1000s;
const int64_t u0 = 1'700'000'000'000;
// Steady and wall time ms after t0.
steadyTime at(int64_t ms) { return t0 + std::chrono::milliseconds(ms); }
int64_t unixAt(int64_t ms) { return u0 + ms; }

TEST(MacPacing, AFourthPictureDropsTheOldest) {
  macViewer v;
  for (int i = 1; i <= 4; i++) v.enqueue(pic(at(0), unixAt(0), 0, i));
  EXPECT_EQ(v.stats.skipped, 1);
  ASSERT_EQ(v.queue.size(), 3u);
  EXPECT_EQ(v.queue.front()->w, 2);
  EXPECT_EQ(v.queue.back()->w, 4);
  EXPECT_TRUE(v.present.tryTake());
  EXPECT_FALSE(v.present.tryTake());
}

TEST(MacPacing, OnlyTheNewestDuePictureOfAFrameIsShown) {
  macViewer v;
  v.enqueue(pic(at(0), unixAt(0), 0, 1));
  v.enqueue(pic(at(1), unixAt(1), 0, 2));
  auto shown = presentStep(v, at(2), unixAt(2));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->w, 2);
  EXPECT_EQ(v.stats.skipped, 1);
  EXPECT_TRUE(v.queue.empty());
}

TEST(MacPacing, HeldToCaptureTimePlusOffsetOrAtMost34msAfterDecoding) {
  // Captured at T and decoded at T + 30: the offset is 30 ms, the picture
  // due at T + 34, shown from T + 32 on.
  const int64_t T = u0;
  macViewer v;
  v.enqueue(pic(at(30), T + 30, T));
  EXPECT_FALSE(presentStep(v, at(31), T + 31));
  EXPECT_EQ(v.offsetMs, 30);
  EXPECT_TRUE(presentStep(v, at(32), T + 32));
  // The next one alike, 100 ms on.
  v.enqueue(pic(at(130), T + 130, T + 100));
  EXPECT_FALSE(presentStep(v, at(131), T + 131));
  EXPECT_TRUE(presentStep(v, at(132), T + 132));
  // Stamped ahead of this PC's wall clock: due long after now, so the cap of
  // 34 ms after decoding shows it.
  v.enqueue(pic(at(200), T + 1200, T + 1170));
  EXPECT_FALSE(presentStep(v, at(233), T + 233));
  EXPECT_TRUE(presentStep(v, at(234), T + 234));
  EXPECT_EQ(v.offsetMs, 30);
}

TEST(MacPacing, NoCaptureTimeResetsTheOffsetOnlyWhenDue) {
  macViewer v;
  v.offsetMs = -5;
  v.offsetAt = at(0);
  v.enqueue(pic(at(10), unixAt(10), 0));
  EXPECT_TRUE(presentStep(v, at(10), unixAt(10)));
  EXPECT_EQ(v.offsetMs, -5);  // smaller than 0 and fresh: kept
  v.offsetMs = 12;
  v.enqueue(pic(at(20), unixAt(20), 0));
  EXPECT_TRUE(presentStep(v, at(20), unixAt(20)));
  EXPECT_EQ(v.offsetMs, 0);  // larger: re-based
  v.offsetMs = -5;
  v.enqueue(pic(at(2100), unixAt(2100), 0));
  EXPECT_TRUE(presentStep(v, at(2100), unixAt(2100)));
  EXPECT_EQ(v.offsetMs, 0);  // older than 2 s: re-based
}

TEST(MacPacing, StallsAndTheLargestGap) {
  struct {
    std::chrono::microseconds gap;
    int64_t stalls, maxGap;
  } cases[] = {{40000us, 0, 40000}, {40001us, 1, 40001}, {199999us, 1, 199999}, {200000us, 0, 0}};
  for (auto& c : cases) {
    macViewer v;
    noteShown(v, at(0));
    EXPECT_EQ(v.stats.stalls, 0);
    noteShown(v, at(0) + c.gap);
    EXPECT_EQ(v.stats.stalls, c.stalls) << c.gap.count();
    EXPECT_EQ(v.stats.maxGapUs, c.maxGap) << c.gap.count();
  }
}

TEST(MacStats, TheLineAsLogged) {
  macStatsTotals t{};
  EXPECT_FALSE(statsLine("7", 800, 600, t, 5));
  t.received = 150;
  t.decoded = 100;
  t.painted = 120;
  t.dropped = 2;
  t.skipped = 3;
  t.stalls = 4;
  t.macGaps = 1;
  t.maxGapUs = 61500;
  t.macWaitUs = 250000;
  t.macEncodeUs = 410000;
  t.transitMs = 1200;
  t.decodeUs = 330000;
  t.paintWaitUs = 960000;
  t.bytes = 150 * 2048;
  EXPECT_EQ(*statsLine("007", 1600, 1000, t, 5),
            "mac window 007: 1600x1000 in 30.0 fps, shown 24.0 fps, net-dropped 2, skipped 3, stalls>40ms 4 (already "
            "on Mac 1), max gap 62ms | mac wait 2.5ms encode 4.1ms | capture->arrive 12ms (clock) | decode 3.3ms "
            "decode->paint 8.0ms | 2 KB/frame");
  t.decoded = 0;
  t.painted = 0;
  EXPECT_NE(statsLine("1", 1, 1, t, 5)->find("mac wait 0.0ms encode 0.0ms | capture->arrive 0ms"), std::string::npos);
  macStats s;
  s.received = 5;
  s.maxGapUs = 9;
  auto got = takeStats(s);
  EXPECT_EQ(got.received, 5);
  EXPECT_EQ(got.maxGapUs, 9);
  EXPECT_EQ(s.received, 0);
  EXPECT_EQ(s.maxGapUs, 0);
}

// The presenter against a compositor that answers at once without waiting:
// it sleeps instead of spinning, and a change of size comes before drawing.
TEST(MacPresenter, NeverSpinsWhenTheCompositorCannotWait) {
  auto v = std::make_shared<macViewer>();
  test::memoryWindows win;
  test::instantFrames frames;
  frames.failing = true;
  macWindowHandle h = win.openWindow(v, "Notes", [] {});
  v->hwnd = h;
  std::thread p([&] { presenter(*v, win, frames, systemClock()); });
  v->picture.store(pic(systemClock().now(), 0, 0, 10));
  // Stamped a minute ahead of the wall clock: held the full 34 ms.
  int64_t ahead = systemClock().unixNanos() / 1'000'000 + 60'000;
  v->enqueue(pic(systemClock().now(), ahead, ahead - 30));
  ASSERT_TRUE(test::eventually([&] { return v->stats.painted == 1; }, 5s));
  v->enqueue(pic(systemClock().now(), ahead + 40, ahead + 10, 20));
  ASSERT_TRUE(test::eventually([&] { return v->stats.painted == 2; }, 5s));
  // Twice 34 ms of holding at no less than a millisecond a pass.
  EXPECT_LT(frames.calls, 100);
  EXPECT_EQ(win.find(h)->composed, 2);
  EXPECT_EQ(win.find(h)->resized, 1);
  v->cancel();
  v->present.notify();
  p.join();
}

}  // namespace
}  // namespace kv
