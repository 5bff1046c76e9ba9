// The viewer window's rules without a window: geometry, hit test, identity
// and the sizing protocol over a window that records what it is asked.
#include "macviewer/winlogic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/tasks.h"
#include "macviewer/cursorslot.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<macBitmap> macPicture(int32_t w, int32_t h) {
  auto b = std::make_shared<macBitmap>();
  b->bounds = {0, 0, w, h};
  b->w = w;
  b->h = h;
  return b;
}

TEST(MacWindowGeometry, KMarginAndContentFollowTheDpiAndTheWorkArea) {
  struct row {
    uint32_t dpi;
    double k;
    int32_t margin, cw, ch;
  } rows[] = {{96, 1.0, 28, 1200, 800}, {144, 1.248, 42, 1498, 998}, {0, 1.0, 28, 1200, 800}};
  for (auto& r : rows) {
    auto g = viewerGeometry(r.dpi, {0, 0, 1920, 1040}, *macPicture(1200, 800));
    EXPECT_NEAR(g.k, r.k, 1e-9) << r.dpi;
    EXPECT_EQ(g.margin, r.margin) << r.dpi;
    EXPECT_EQ(g.content, (macSize{r.cw, r.ch})) << r.dpi;
    EXPECT_EQ(g.window.width(), r.cw + 2 * r.margin);
    EXPECT_EQ(g.window.left, (1920 - r.cw) / 2 - r.margin);
    EXPECT_EQ(g.window.top, (1040 - r.ch) / 2 - r.margin);
  }
  // A tall window is scaled to 96 % of the work area's height; no bounds: pixels.
  auto tall = viewerGeometry(96, {0, 100, 1920, 600}, *macPicture(400, 2000));
  EXPECT_EQ(tall.content, (macSize{96, 480}));
  EXPECT_EQ(tall.window.top, 110 - 28);
  macBitmap noBounds;
  noBounds.w = 640;
  noBounds.h = 480;
  EXPECT_EQ(viewerGeometry(96, {0, 0, 1920, 1040}, noBounds).content, (macSize{640, 480}));
}

TEST(MacWindowGeometry, HitTestLetsTheShadowThroughAndSizesAtTheBorder) {
  // Window 100..400 × 100..300, margin 28: content 128..372 × 128..272.
  const macBox w{100, 100, 400, 300};
  struct row {
    int32_t x, y;
    macHit hit;
  } rows[] = {
      {121, 200, hitNowhere},     {122, 200, hitLeft},    {130, 200, hitLeft},     {131, 200, hitClient},
      {369, 200, hitRight},       {377, 200, hitRight},   {378, 200, hitNowhere},  {200, 121, hitNowhere},
      {200, 122, hitTop},         {200, 130, hitTop},     {200, 131, hitClient},   {200, 269, hitBottom},
      {200, 278, hitNowhere},     {128, 128, hitTopLeft}, {371, 128, hitTopRight}, {128, 271, hitBottomLeft},
      {371, 271, hitBottomRight}, {124, 200, hitLeft},
  };
  for (auto& r : rows) EXPECT_EQ(macHitTest(w, 28, r.x, r.y), r.hit) << r.x << "," << r.y;
}

TEST(MacWindowIdentity, TitleAndAppID) {
  EXPECT_EQ(cleanMacTitle(std::string(" \0  \0 ", 6)), "Mac penceresi");
  EXPECT_EQ(cleanMacTitle(std::string(" No\0tes ", 8)), "Notes");
  EXPECT_EQ(macAppID("My App 2"), "Tesmora.Mac.MyApp2");
  EXPECT_EQ(macAppDisplayName("My App 2"), "My App 2");
  EXPECT_EQ(macAppID(""), "Tesmora.Mac.Mac");
  EXPECT_EQ(macAppDisplayName(""), "Mac");
  EXPECT_EQ(macAppID("Übersicht ★"), "Tesmora.Mac.bersicht");
  EXPECT_EQ(macAppID("日本"), "Tesmora.Mac.Mac");
  EXPECT_EQ(macAppID(std::string(300, 'a')).size(), 120u);
}

// A window that records what the rules ask of it.
struct recordingWindow final : sizingWindow {
  macSize content{1200, 800};
  int32_t margin = 28;
  std::vector<macSize> sizes;
  std::map<int, std::chrono::milliseconds> timers;
  macSize contentSize() override { return content; }
  void setWindowSize(int32_t w, int32_t h) override {
    sizes.push_back({w, h});
    content = {w - 2 * margin, h - 2 * margin};
  }
  void setTimer(int id, std::chrono::milliseconds d) override { timers[id] = d; }
  void killTimer(int id) override { timers.erase(id); }
};

std::vector<macInputRecord> drainInput(macViewer& v) {
  std::vector<macInputRecord> out;
  while (auto r = v.input.tryReceive()) out.push_back(*r);
  return out;
}

struct sizingRig {
  fakeClock clock;
  macViewer v;
  recordingWindow w;
  sizingRig() {
    v.k = 1;
    v.margin = 28;
    v.picture.store(macPicture(1200, 800));
  }
};

TEST(MacSizing, ScaleIsSentOnceAndAtOneValueWhenTheAxesDiffer) {
  struct row {
    int32_t cw, ch;
    macInputRecord want;
  } rows[] = {
      {1800, 1184, {{7, 6, 150, 150000, 148000}}},  // 1184 / 800 = 148 %
      {1800, 1168, {{7, 6, 146, 146000, 146000}}},  // 146 %: 4,000 × 50 > 150,000
  };
  for (auto& r : rows) {
    sizingRig s;
    s.w.content = {r.cw, r.ch};
    sendScale(s.v, s.w, s.v.picture.load().get(), false);
    sendScale(s.v, s.w, s.v.picture.load().get(), false);
    EXPECT_EQ(drainInput(s.v), std::vector<macInputRecord>{r.want});
  }
  // While sizing nothing goes out.
  sizingRig s;
  s.v.sizing = true;
  sendScale(s.v, s.w, s.v.picture.load().get(), false);
  EXPECT_TRUE(drainInput(s.v).empty());
}

TEST(MacSizing, RequestsAreRateLimitedAndTheLastGoesByTimer) {
  sizingRig s;
  s.w.content = {1000, 700};
  requestMacSize(s.v, s.w, s.clock, false);
  EXPECT_EQ(drainInput(s.v), (std::vector<macInputRecord>{{{7, 5, 1000, 700, 0}}}));
  EXPECT_EQ(s.w.timers.at(macSnapTimer), 900ms);
  s.clock.advance(10ms);
  s.w.content = {990, 700};
  requestMacSize(s.v, s.w, s.clock, false);
  EXPECT_TRUE(drainInput(s.v).empty());
  EXPECT_EQ(s.w.timers.at(macRequestTimer), 40ms);
  // Timer 8 forces it.
  requestMacSize(s.v, s.w, s.clock, true);
  EXPECT_EQ(drainInput(s.v), (std::vector<macInputRecord>{{{7, 5, 990, 700, 0}}}));
  EXPECT_FALSE(s.w.timers.contains(macRequestTimer));
  // Within a point of what the Mac has and what was asked: nothing.
  s.v.picture.store(macPicture(990, 700));
  s.clock.advance(1s);
  s.w.content = {991, 700};
  requestMacSize(s.v, s.w, s.clock, true);
  EXPECT_TRUE(drainInput(s.v).empty());
}

TEST(MacSizing, LimitsAreLearnedBySnappingAndForgottenByAMacResize) {
  sizingRig s;
  s.v.picture.store(macPicture(700, 800));
  // The user asks for 600 points; the Mac stays at 700.
  s.w.content = {600, 800};
  requestMacSize(s.v, s.w, s.clock, true);
  snapToMac(s.v, s.w);
  EXPECT_EQ(s.v.minPt.w, 700);
  EXPECT_EQ(s.w.sizes.back(), (macSize{700 + 56, 800 + 56}));
  macTrackSizes t{100, 100, 4000, 4000};
  EXPECT_TRUE(applyTrackLimits(s.v, t));
  EXPECT_EQ(t.minW, 700 + 56);
  EXPECT_EQ(t.maxW, 4000);
  // The Mac window goes to 650 by itself: the minimum is forgotten.
  auto smaller = macPicture(650, 800);
  s.clock.advance(2s);
  macResized(s.v, s.w, s.clock, *smaller);
  EXPECT_EQ(s.v.minPt.w, 0);
  macTrackSizes after{100, 100, 4000, 4000};
  EXPECT_FALSE(applyTrackLimits(s.v, after));
  // A Mac that stays below what was asked teaches a maximum.
  s.w.content = {900, 800};
  s.v.picture.store(macPicture(800, 800));
  requestMacSize(s.v, s.w, s.clock, true);
  snapToMac(s.v, s.w);
  EXPECT_EQ(s.v.maxPt.w, 800);
  // While sizing the snap waits 300 ms more.
  s.v.sizing = true;
  snapToMac(s.v, s.w);
  EXPECT_EQ(s.w.timers.at(macSnapTimer), 300ms);
}

TEST(MacSizing, AMacResizeIsFollowedOnlyWellAfterTheLastRequest) {
  for (auto [after, follows] : {std::pair{1s, false}, std::pair{2s, true}}) {
    sizingRig s;
    s.w.content = {1000, 800};
    requestMacSize(s.v, s.w, s.clock, true);
    drainInput(s.v);
    s.clock.advance(after);
    macResized(s.v, s.w, s.clock, *macPicture(900, 600));
    EXPECT_EQ(s.w.sizes.size(), follows ? 1u : 0u) << after.count();
    if (follows) {
      EXPECT_EQ(s.w.sizes[0], (macSize{956, 656}));
    }
    // The scale goes out either way.
    auto recs = drainInput(s.v);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].v[1], 6);
  }
}

TEST(MacSizing, ZoomedWindowsMayPassTheScreen) {
  sizingRig s;
  s.v.zoomedOn = true;
  macTrackSizes t{1, 1, 1920, 1080};
  EXPECT_TRUE(applyTrackLimits(s.v, t));
  EXPECT_EQ(t.maxW, 32768);
  EXPECT_EQ(t.maxH, 32768);
}

TEST(MacInputQueue, AFullQueueLosesTheRecordAndNothingMore) {
  macViewer v;
  while (v.input.send({{1, 0, 0, 0, 0}})) {
  }
  EXPECT_FALSE(queueInput(v, {{1, 5, 5, 0, 0}}));
  EXPECT_FALSE(queueInput(v, {{2, 5, 5, 1, 0}}));
  EXPECT_FALSE(v.done().stop_requested());
}

// Shapes are numbers here, each held by an owner that lists it when it
// destroys it.
struct shapes {
  std::mutex mu;
  std::vector<int> destroyed;

  class shape {
   public:
    shape() = default;
    shape(shapes* s, int h) : s_(s), h_(h) {}
    shape(shape&& o) noexcept : s_(o.s_), h_(std::exchange(o.h_, 0)) {}
    shape& operator=(shape&& o) noexcept {
      if (this != &o) {
        drop();
        s_ = o.s_;
        h_ = std::exchange(o.h_, 0);
      }
      return *this;
    }
    ~shape() { drop(); }
    int get() const { return h_; }
    explicit operator bool() const { return h_ != 0; }

   private:
    void drop() {
      if (!h_) return;
      std::lock_guard lk(s_->mu);
      s_->destroyed.push_back(std::exchange(h_, 0));
    }
    shapes* s_ = nullptr;
    int h_ = 0;
  };

  shape make(int h) { return shape(this, h); }
  // Declared after the list: its shapes go before the list they write to.
  cursorSlot<shape> slot;
  bool gone(int h) {
    std::lock_guard lk(mu);
    return std::find(destroyed.begin(), destroyed.end(), h) != destroyed.end();
  }
};

TEST(MacPointerShapes, TheShapeTheWindowSetLivesUntilItSetsANewerOne) {
  shapes s;
  EXPECT_FALSE(s.slot.use([](int) {}));
  s.slot.put(s.make(1));
  int set = 0;
  EXPECT_TRUE(s.slot.use([&](int h) { set = h; }));
  EXPECT_EQ(set, 1);
  // Two quick changes before the window sets either: the one on the screen stays.
  s.slot.put(s.make(2));
  s.slot.put(s.make(3));
  EXPECT_FALSE(s.gone(1));
  EXPECT_TRUE(s.gone(2));
  EXPECT_TRUE(s.slot.use([&](int h) { set = h; }));
  EXPECT_EQ(set, 3);
  EXPECT_TRUE(s.gone(1));
  EXPECT_FALSE(s.gone(3));
  s.slot.clear();
  EXPECT_TRUE(s.gone(3));
}

TEST(MacPointerShapes, NoChangeDestroysTheShapeWhileItIsBeingSet) {
  shapes s;
  s.slot.put(s.make(1));
  s.slot.use([](int) {});
  s.slot.put(s.make(2));
  doneLatch inside;
  std::atomic<bool> goneWhileSet{true};
  std::thread window([&] {
    s.slot.use([&](int h) {
      inside.close();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      goneWhileSet = s.gone(h);
    });
  });
  ASSERT_TRUE(inside.wait(std::chrono::seconds(10)));
  s.slot.put(s.make(3));
  s.slot.put(s.make(4));
  window.join();
  EXPECT_FALSE(goneWhileSet);
}

}  // namespace
}  // namespace kv
