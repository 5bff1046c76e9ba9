// Where a streamed window lies, whether it is in front, whether its region
// of the screen shows it alone, and the capture filters, over a table of
// fake windows.
#include "streamhost/windowrules.h"

#include <gtest/gtest.h>

#include "streamhost/seams.h"
#include "tests/support/fake_desktop.h"

// Fake windows are written with designated initializers; what they leave
// out keeps its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kv {
namespace {

constexpr uint64_t W = 0x100, Other = 0x200, Menu = 0x300;

TEST(WindowSource, WindowCaptureDoublesTheRateFromSixtyUpToTwoForty) {
  struct row {
    int rate, max;
  } rows[] = {{50, 50}, {59, 59}, {60, 120}, {119, 238}, {120, 240}, {200, 240}};
  for (auto r : rows) {
    EXPECT_EQ(windowSource(0x1234, {}, r.rate, false),
              "gfxcapture=hwnd=4660:capture_cursor=0:capture_border=1:max_framerate=" + std::to_string(r.max) +
                  ":width=-2:height=-2:resize_mode=scale:scale_mode=point")
        << r.rate;
  }
}

TEST(WindowSource, RegionCaptureRoundsItsSizeDownToEven) {
  EXPECT_EQ(windowSource(1, {10, 20, 10 + 1281, 20 + 721}, 60, true),
            "ddagrab=output_idx=0:framerate=60:draw_mouse=0:dup_frames=0:offset_x=10:offset_y=20:video_size=1280x720");
}

class WindowRules : public ::testing::Test {
 protected:
  void SetUp() override {
    ws.putOnTop(Other, fakeWindow{.frame = winRect{1000, 600, 1400, 900}, .pid = 200});
    ws.putOnTop(W, fakeWindow{.frame = winRect{100, 100, 500, 400}, .pid = 100});
    ws.focus(W);
  }
  fakeDesktop ws;
};

TEST_F(WindowRules, VisibleFrameNeedsAVisibleWindowOfTwoByTwo) {
  EXPECT_EQ(visibleFrame(ws, W), (winRect{100, 100, 500, 400}));
  ws.edit(W, [](auto& f) { f.frame = winRect{0, 0, 1, 50}; });
  EXPECT_FALSE(visibleFrame(ws, W));
  ws.edit(W, [](auto& f) { f.frame = winRect{0, 0, 2, 2}; });
  EXPECT_TRUE(visibleFrame(ws, W));
  ws.edit(W, [](auto& f) { f.visible = false; });
  EXPECT_FALSE(visibleFrame(ws, W));
  EXPECT_FALSE(visibleFrame(ws, 0x999));
}

TEST_F(WindowRules, FrontWithinThreeOwnerSteps) {
  ws.putOnTop(0x11, fakeWindow{.owner = W});
  ws.putOnTop(0x12, fakeWindow{.owner = 0x11});
  ws.putOnTop(0x13, fakeWindow{.owner = 0x12});
  ws.putOnTop(0x14, fakeWindow{.owner = 0x13});
  ws.focus(0x13);
  EXPECT_TRUE(isFrontWindow(ws, W));
  ws.focus(0x14);
  EXPECT_FALSE(isFrontWindow(ws, W));
  ws.focus(0);
  EXPECT_FALSE(isFrontWindow(ws, 0));
}

TEST_F(WindowRules, PointerOverIsInclusiveAtTheTopLeftOnly) {
  ws.setCursor(std::nullopt);
  EXPECT_FALSE(pointerOver(ws, W));
  ws.setCursor(screenPoint{100, 100});
  EXPECT_TRUE(pointerOver(ws, W));
  ws.setCursor(screenPoint{499, 399});
  EXPECT_TRUE(pointerOver(ws, W));
  ws.setCursor(screenPoint{500, 200});
  EXPECT_FALSE(pointerOver(ws, W));
}

TEST_F(WindowRules, CapturePopups) {
  ws.putOnTop(Menu, fakeWindow{.pid = 100, .cls = "#32768"});
  ws.putOnTop(0x31, fakeWindow{.pid = 100, .style = ws::popup, .exStyle = wsEx::toolWindow});
  ws.putOnTop(0x32, fakeWindow{.pid = 100, .style = ws::popup});  // activates: not a capture popup
  ws.putOnTop(0x33, fakeWindow{.pid = 200, .cls = "#32768"});     // another process's menu
  ws.putOnTop(0x34, fakeWindow{.owner = 0x35, .pid = 300});
  ws.putOnTop(0x35, fakeWindow{.owner = W, .pid = 300});  // owned through a chain
  ws.putOnTop(0x36, fakeWindow{.pid = 0, .style = ws::popup, .exStyle = wsEx::noActivate});
  ws.edit(W, [](auto&) {});
  EXPECT_TRUE(capturePopupOf(ws, Menu, W));
  EXPECT_TRUE(capturePopupOf(ws, 0x31, W));
  EXPECT_FALSE(capturePopupOf(ws, 0x32, W));
  EXPECT_FALSE(capturePopupOf(ws, 0x33, W));
  EXPECT_TRUE(capturePopupOf(ws, 0x34, W));
  EXPECT_FALSE(capturePopupOf(ws, 0x36, W)) << "an unknown process is nobody's";
  EXPECT_FALSE(capturePopupOf(ws, 0, W));
  EXPECT_FALSE(capturePopupOf(ws, W, W));
}

TEST_F(WindowRules, RegionCaptureOnlyWhereTheScreenShowsTheWindowAlone) {
  const winRect r{100, 100, 500, 400};
  EXPECT_TRUE(canCaptureDesktopRegion(ws, W, r));
  struct row {
    winRect r;
    const char* why;
  } off[] = {{{-1, 100, 399, 400}, "left of the screen"},
             {{100, 100, 500, 131}, "31 high"},
             {{100, 100, 131, 400}, "31 wide"},
             {{1600, 100, 1921, 400}, "past the right edge"},
             {{100, 900, 500, 1081}, "past the bottom"}};
  for (const auto& o : off) EXPECT_FALSE(canCaptureDesktopRegion(ws, W, o.r)) << o.why;

  // Covered by a visible, uncloaked, not minimised window of another app.
  ws.putOnTop(0x40, fakeWindow{.frame = winRect{450, 350, 800, 700}, .pid = 300});
  EXPECT_FALSE(canCaptureDesktopRegion(ws, W, r));
  ws.edit(0x40, [](auto& f) { f.cloak = 1; });
  EXPECT_TRUE(canCaptureDesktopRegion(ws, W, r));
  ws.edit(0x40, [](auto& f) { f.cloak = 0, f.iconic = true; });
  EXPECT_TRUE(canCaptureDesktopRegion(ws, W, r));
  ws.edit(0x40, [](auto& f) { f.iconic = false, f.frame = winRect{500, 100, 800, 400}; });
  EXPECT_TRUE(canCaptureDesktopRegion(ws, W, r)) << "touching is not overlapping";

  // The window's own menu over it does not count.
  ws.putOnTop(Menu, fakeWindow{.frame = winRect{150, 150, 300, 350}, .pid = 100, .cls = "#32768"});
  EXPECT_TRUE(canCaptureDesktopRegion(ws, W, r));
  ws.focus(Menu);
  EXPECT_TRUE(canCaptureDesktopRegion(ws, W, r)) << "its menu in front";
}

TEST_F(WindowRules, AnotherWindowInFrontRefusesTheRegion) {
  const winRect r{100, 100, 500, 400};
  ws.focus(Other);
  EXPECT_FALSE(canCaptureDesktopRegion(ws, W, r));
  // An owned window passes when its owner is in front.
  ws.edit(W, [](auto& f) { f.owner = Other; });
  EXPECT_TRUE(canCaptureDesktopRegion(ws, W, r));
}

TEST_F(WindowRules, AnOwnerlessWindowDoesNotPassWhenNothingIsInFront) {
  // No foreground window and no owner are both 0; that is no reason to
  // think the window is in front.
  ws.focus(0);
  EXPECT_FALSE(canCaptureDesktopRegion(ws, W, {100, 100, 500, 400}));
  // An ownerless tool popup of the foreground process does pass.
  ws.edit(W, [](auto& f) { f.exStyle = wsEx::toolWindow; });
  ws.putOnTop(0x50, fakeWindow{.frame = winRect{1200, 0, 1300, 50}, .pid = 100});
  ws.focus(0x50);
  EXPECT_TRUE(canCaptureDesktopRegion(ws, W, {100, 100, 500, 400}));
}

TEST(WindowClass, ToolPopupAndDialog) {
  struct row {
    uint32_t ex;
    uint64_t owner;
    const char* cls;
    windowClass want;
  } rows[] = {
      {0, 0, "Notepad", {false, false, false}},
      {wsEx::toolWindow, 0, "X", {true, true, true}},
      {wsEx::noActivate, 0, "X", {true, true, true}},
      {0, 0, "#32768", {true, true, true}},
      {0, 7, "X", {false, true, true}},
      {0, 0, "#32770", {false, false, true}},
      {0, 0, "OperationStatusWindow", {false, false, true}},
  };
  for (const auto& r : rows) EXPECT_EQ(classifyWindowStream(r.ex, r.owner, r.cls), r.want) << r.cls;
}

class gameApps final : public appWindowsNotBuilt {
 public:
  std::string nativeGame(std::string_view exe) override { return exe == "dota2.exe" ? "absolute" : ""; }
};

TEST(PrefersDesktopCapture, GamesBrowserPickersPopupsAndCreativeApps) {
  fakeDesktop ws;
  gameApps apps;
  struct row {
    const char* exe;
    const char* title;
    const char* cls;
    uint32_t ex;
    bool want;
  } rows[] = {
      {"dota2.exe", "Dota 2", "SDL", 0, true},
      {"chrome.exe", "  Google Chrome ", "Chrome_WidgetWin_1", 0, true},
      {"chrome.exe", "Who's using Chrome?", "Chrome_WidgetWin_1", 0, true},
      {"chrome.exe", "Chrome Profilauswahl", "Chrome_WidgetWin_1", 0, true},
      {"msedge.exe", "Microsoft Edge", "Chrome_WidgetWin_1", 0, true},
      {"chrome.exe", "News - Google Chrome", "#32768", wsEx::noActivate, false},
      {"notepad.exe", "a", "#32768", 0, true},
      {"notepad.exe", "a", "X", wsEx::noActivate, true},
      {"photoshop.exe", "a", "X", 0, true},
      {"adobe media encoder.exe", "a", "X", 0, true},
      {"notepad.exe", "a", "Notepad", 0, false},
  };
  for (const auto& r : rows) {
    ws.putOnTop(1, fakeWindow{.exStyle = r.ex, .cls = r.cls, .title = r.title});
    EXPECT_EQ(prefersDesktopCapture(ws, apps, 1, r.exe), r.want) << r.exe << " " << r.title;
  }
}

TEST(InteractiveHints, LastForTwoSecondsAndOnlyTheNewest) {
  interactiveHints h;
  steadyTime t0 = steadyTime{} + std::chrono::hours(1);
  EXPECT_FALSE(h.active(W, t0));
  h.hint(W, t0);
  EXPECT_TRUE(h.active(W, t0 + std::chrono::milliseconds(1999)));
  EXPECT_FALSE(h.active(W, t0 + std::chrono::seconds(2)));
  h.hint(Other, t0);
  EXPECT_FALSE(h.active(W, t0));
  EXPECT_TRUE(h.active(Other, t0));
}

}  // namespace
}  // namespace kv
