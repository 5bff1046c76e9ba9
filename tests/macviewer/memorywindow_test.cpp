// The whole viewer against the fake Mac on windows in memory: the Mac's size
// changes move the PC window, and a drag's sizes reach the Mac paced.
#include "macviewer/memorywindows.h"

#include <gtest/gtest.h>

#include <thread>

#include "macviewer/macstream.h"
#include "tests/macviewer/viewer_rig.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_mac_window.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

struct memoryRig {
  test::fakeMac mac;
  test::fakeMacWindow stream{mac};
  std::shared_ptr<test::testPeer> peer = std::make_shared<test::testPeer>();
  fakeClock clock;
  std::shared_ptr<macMemoryWindows> windows =
      std::make_shared<macMemoryWindows>(std::make_shared<noMacGameMode>(), clock);
  std::unique_ptr<macViewerHost> host;
  memoryRig() {
    appSnapshot s;
    mac.pair(s.cfg);
    s.addr = "127.0.0.1";
    peer->set(s);
    macViewerNeeds n{.clock = systemClock()};
    n.peer = peer;
    n.windows = windows;
    n.frames = std::make_shared<test::instantFrames>();
    host = std::make_unique<macViewerHost>(std::move(n));
  }
  ~memoryRig() {
    host.reset();
    windows.reset();
  }
  // A picture of a Mac window of w × h points, one pixel a point.
  std::string picture(int32_t w, int32_t h) {
    std::string f;
    for (int32_t v : {0, 0, w, h}) test::putBE32(f, v);
    return test::withMacMetadata(test::testJPEG(w, h, 180, 180, 180), f);
  }
  macWindowHandle open() {
    if (!host->openMacWindow("5", "Notes", "Notes", "")) return 0;
    test::eventually([&] { return host->windows() == 1; }, 10s);
    for (macWindowHandle h = 0x2001; h < 0x2010; h++)
      if (host->viewer(h)) return h;
    return 0;
  }
  // The size records (7, 5) the Mac received, in order.
  std::vector<std::pair<int, int>> sizeRequests() {
    std::vector<std::pair<int, int>> out;
    for (auto& batch : stream.inputs())
      for (auto& rec : json::parse(batch))
        if (rec[0] == 7 && rec[1] == 5) out.push_back({rec[2].get<int>(), rec[3].get<int>()});
    return out;
  }
};

TEST(MacMemoryWindow, TheMacsOwnResizeMovesThePCWindow) {
  memoryRig r;
  r.stream.sendFrame(r.picture(320, 200));
  macWindowHandle h = r.open();
  ASSERT_NE(h, 0u);
  EXPECT_EQ(r.windows->windowBox(h).width(), 320 + 56);
  EXPECT_GE(r.windows->composed(h), 1);
  // Nothing was asked of the Mac: its new size is followed at once.
  r.stream.sendFrame(r.picture(400, 240));
  EXPECT_TRUE(test::eventually([&] { return r.windows->windowBox(h).width() == 400 + 56; }, 10s));
  EXPECT_EQ(r.windows->windowBox(h).height(), 240 + 56);
  // The picture on screen is the new one, drawn at its size.
  int32_t w = 0, hgt = 0;
  EXPECT_TRUE(test::eventually(
      [&] {
        auto px = r.windows->drawn(h, w, hgt);
        return w == 456 && !px.empty() && (px[size_t(28 + 100) * size_t(w) + 28 + 200] >> 24) == 255;
      },
      10s));
}

TEST(MacMemoryWindow, ADragsSizesReachTheMacPacedAndTheLastOneLate) {
  memoryRig r;
  r.stream.sendFrame(r.picture(320, 200));
  macWindowHandle h = r.open();
  ASSERT_NE(h, 0u);
  // One pixel wider every 5 ms for 200 ms: width w was dragged to at (w − 320) × 5 ms.
  r.windows->beginSizing(h);
  for (int i = 1; i <= 40; i++) {
    r.clock.advance(5ms);
    r.windows->resizeTo(h, 320 + i + 56, 200 + 56);
  }
  // The last size goes by timer 40 ms after the last request that had to wait.
  for (int i = 0; i < 8; i++) {
    r.clock.advance(5ms);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(test::eventually(
      [&] {
        auto s = r.sizeRequests();
        return !s.empty() && s.back().first == 360;
      },
      10s))
      << r.sizeRequests().size();
  auto sizes = r.sizeRequests();
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(sizes[0].first, 321);
  // At most one request in 33 ms: widths at least 7 drag steps apart. The
  // last one came by timer, 40 ms after the drag's end.
  for (size_t i = 1; i + 1 < sizes.size(); i++) {
    EXPECT_GE(sizes[i].first - sizes[i - 1].first, 7) << i;
    EXPECT_EQ(sizes[i].second, 200);
  }
  EXPECT_LE(sizes.size(), 7u);
  r.windows->endSizing(h);
}

// A viewer with a picture of w × h points and a window, without a stream:
// nothing takes its input.
struct bareWindow {
  fakeClock clock;
  std::shared_ptr<macMemoryWindows> windows =
      std::make_shared<macMemoryWindows>(std::make_shared<noMacGameMode>(), clock);
  std::shared_ptr<macViewer> v = std::make_shared<macViewer>();
  macWindowHandle h = 0;
  bareWindow(int32_t w = 320, int32_t hgt = 200) {
    v->picture.store(pictureOf(w, hgt));
    h = windows->openWindow(v, "T", [] {});
    v->hwnd = h;
  }
  static std::shared_ptr<macBitmap> pictureOf(int32_t w, int32_t hgt) {
    auto b = std::make_shared<macBitmap>();
    b->w = w;
    b->h = hgt;
    b->stride = 4 * w;
    b->bounds = {0, 0, w, hgt};
    b->pixels.assign(size_t(b->stride) * size_t(hgt), 0xFF);
    return b;
  }
};

TEST(MacMemoryWindow, AFullInputQueueLosesInputButNeverTheWindow) {
  bareWindow b;
  ASSERT_NE(b.h, 0u);
  while (b.v->input.send({{1, 0, 0, 0, 0}})) {
  }
  const int32_t cx = 28 + 160, cy = 28 + 100;
  for (uint32_t msg : {msgLButtonDown, msgLButtonUp, msgKeyDown, msgChar})
    (void)b.windows->input(b.h, {msg, msg == msgKeyDown ? 13u : msg == msgChar ? 'x' : 1u, cx, cy});
  EXPECT_TRUE(b.windows->listed(b.h));
  EXPECT_FALSE(b.v->done().stop_requested());
  // Once the Mac takes input again, new input goes out.
  while (b.v->input.tryReceive()) {
  }
  (void)b.windows->input(b.h, {msgLButtonDown, 1, cx, cy});
  auto r = b.v->input.tryReceive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind(), 2);
}

TEST(MacMemoryWindow, AMacResizeIsDecidedOnTheWindowsThreadInTurnWithTheUser) {
  // The Mac's window changed size, and the PC window would follow it; but
  // before the window's thread gets to it the user resizes the window. The
  // user's size stands, and nothing asks the Mac back to its old size.
  bareWindow b;
  ASSERT_NE(b.h, 0u);
  b.v->picture.store(bareWindow::pictureOf(400, 240));
  doneLatch release, blocked;
  std::thread holder([&] {
    b.windows->onThread(b.h, [&] {
      blocked.close();
      (void)release.wait(std::chrono::seconds(10));
    });
  });
  ASSERT_TRUE(blocked.wait(std::chrono::seconds(10)));
  std::thread user([&] { b.windows->resizeTo(b.h, 500 + 56, 300 + 56); });
  std::this_thread::sleep_for(100ms);  // the user's resize waits behind the holder
  b.windows->macResized(*b.v, b.h);
  release.close();
  holder.join();
  user.join();
  b.windows->onThread(b.h, [] {});
  EXPECT_EQ(b.windows->windowBox(b.h).width(), 500 + 56);
  EXPECT_EQ(b.windows->windowBox(b.h).height(), 300 + 56);
}

TEST(MacMemoryWindow, ClosingSendsTheCloseRecordAndTheWindowGoesLater) {
  memoryRig r;
  r.stream.sendFrame(r.picture(320, 200));
  macWindowHandle h = r.open();
  ASSERT_NE(h, 0u);
  r.windows->closeMac(h);
  EXPECT_TRUE(test::eventually(
      [&] {
        for (auto& b : r.stream.inputs())
          if (b.find("[7,1,0,0,0]") != std::string::npos) return true;
        return false;
      },
      10s));
  EXPECT_TRUE(r.windows->listed(h));
  r.clock.advance(1499ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(r.windows->listed(h));
  r.clock.advance(2ms);
  EXPECT_TRUE(test::eventually([&] { return !r.windows->listed(h) && r.host->windows() == 0; }, 10s));
  EXPECT_TRUE(r.stream.waitBodyClosed(5s));
}

}  // namespace
}  // namespace kv
