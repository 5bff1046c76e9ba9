// The input translator: window messages in, records and window actions out.
#include "macviewer/macinput.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

using namespace std::chrono_literals;
using recs = std::vector<macInputRecord>;

// A 1000 × 600 content (margin 20) showing a 1000 × 600 picture of a Mac
// window of 500 × 300 points: 2 pixels a point, a 56-pixel title strip,
// buttons at 26, 66, 106 on row 24 (radius 11) and a cover over them.
struct inputRig {
  macViewer v;
  std::shared_ptr<macBitmap> pic = std::make_shared<macBitmap>();
  macInputGeometry g{1040, 640, 20};
  steadyTime now = steadyTime{} + 100s;
  inputRig() {
    pic->w = 1000;
    pic->h = 600;
    pic->bounds = {0, 0, 500, 300};
    pic->light = {26, 66, 106};
    pic->lightY = 24;
    pic->lightR = 11;
    pic->cover[0] = 10;
    pic->cover[1] = 10;
    pic->cover[2] = 124;
    pic->cover[3] = 38;
  }
  macInputResult send(uint32_t msg, int32_t cx, int32_t cy, uint64_t wp = 0, macKeyState keys = {}) {
    return translateInput(v, {msg, wp, cx + 20, cy + 20}, keys, pic.get(), g, now);
  }
  macInputResult key(uint32_t vk, macKeyState keys = {}) {
    return translateInput(v, {msgKeyDown, vk, 0, 0}, keys, pic.get(), g, now);
  }
  macInputResult typed(uint32_t unit) { return translateInput(v, {msgChar, unit, 0, 0}, {}, pic.get(), g, now); }
};

TEST(MacInput, PointsScaleToTheContentAndClampOutsideIt) {
  inputRig r;
  auto down = r.send(msgLButtonDown, 500, 300, 1);
  EXPECT_EQ(down.records, (recs{{{2, 5000, 5000, 1, 0}}}));
  EXPECT_TRUE(down.has(macAction::setCapture));
  auto up = r.send(msgLButtonUp, -10, 300);
  EXPECT_EQ(up.records, (recs{{{3, 0, 5000, 0, 0}}}));
  EXPECT_TRUE(up.has(macAction::releaseCapture));
  // Outside only moves and releases go on.
  EXPECT_TRUE(r.send(msgLButtonDown, -10, 300, 1).records.empty());
  EXPECT_EQ(r.send(msgMouseMove, 1200, 300).records, (recs{{{1, 10000, 5000, 0, 0}}}));
  EXPECT_EQ(r.send(msgRButtonDown, 500, 300, 2).records, (recs{{{2, 5000, 5000, 2, 0}}}));
  EXPECT_EQ(r.send(msgRButtonUp, 500, 300, 0).records, (recs{{{3, 5000, 5000, 2, 0}}}));
  // One notch down.
  uint64_t wheel = uint64_t(uint16_t(int16_t(-120))) << 16;
  EXPECT_EQ(r.send(msgMouseWheel, 500, 300, wheel).records, (recs{{{4, 5000, 5000, 0, -120}}}));
  // No picture, or no content: taken and dropped.
  auto none = translateInput(r.v, {msgMouseMove, 0, 50, 50}, {}, nullptr, r.g, r.now);
  EXPECT_TRUE(none.taken);
  EXPECT_TRUE(none.records.empty());
}

TEST(MacInput, KeysGoWithChordsOrAsCharacters) {
  struct row {
    const char* name;
    uint32_t vk;
    macKeyState keys;
    bool taken;
    recs want;
  } rows[] = {
      {"Ctrl+C", 67, {true, false, false, false}, true, {{{6, 67, 1, 0, 0}}}},
      {"Shift+A", 65, {false, true, false, false}, false, {}},
      {"Alt+F4", 115, {false, false, true, false}, false, {}},
      {"Alt+Space", 32, {false, false, true, false}, false, {}},
      {"Alt+Tab", 9, {false, false, true, false}, true, {{{6, 9, 4, 0, 0}}}},
      {"Left", 37, {}, true, {{{6, 37, 0, 0, 0}}}},
      {"Shift+Delete", 46, {false, true, false, false}, true, {{{6, 46, 2, 0, 0}}}},
      {"AltGr+Q", 81, {true, false, true, true}, false, {}},
      {"F5", 116, {}, false, {}},
  };
  for (auto& row : rows) {
    inputRig r;
    auto out = r.key(row.vk, row.keys);
    EXPECT_EQ(out.taken, row.taken) << row.name;
    EXPECT_EQ(out.records, row.want) << row.name;
  }
  // Esc while zoomed leaves the zoom and sends nothing.
  inputRig r;
  r.v.zoomedOn = true;
  auto esc = r.key(27);
  EXPECT_TRUE(esc.records.empty());
  EXPECT_TRUE(esc.has(macAction::zoomWorkArea));
}

TEST(MacInput, CharactersCarryTheirHighSurrogate) {
  inputRig r;
  EXPECT_EQ(r.typed('A').records, (recs{{{5, 65, 0, 0, 0}}}));
  EXPECT_EQ(r.typed('@').records, (recs{{{5, 64, 0, 0, 0}}}));  // what AltGr+Q types
  EXPECT_TRUE(r.typed(0xD83D).records.empty());
  EXPECT_EQ(r.typed(0xDE00).records, (recs{{{5, 0xDE00, 0xD83D, 0, 0}}}));
  EXPECT_EQ(r.typed('b').records, (recs{{{5, 98, 0, 0, 0}}}));
  for (uint32_t c : {3u, 13u, 127u}) {
    auto out = r.typed(c);
    EXPECT_TRUE(out.taken);
    EXPECT_TRUE(out.records.empty()) << c;
  }
}

TEST(MacInput, TitleStripClicksMovesAndDoublePresses) {
  // A release 3 pixels away: press and release reach the Mac.
  {
    inputRig r;
    auto down = r.send(msgLButtonDown, 400, 20, 1);
    EXPECT_TRUE(down.records.empty());
    EXPECT_TRUE(r.send(msgMouseMove, 403, 20, 1).records.empty());
    auto up = r.send(msgLButtonUp, 403, 20, 0);
    EXPECT_EQ(up.records, (recs{{{2, 4000, 333, 1, 0}}, {{3, 4030, 333, 0, 0}}}));
  }
  // A move of 5 pixels moves the window and sends nothing.
  {
    inputRig r;
    r.send(msgLButtonDown, 400, 20, 1);
    auto mv = r.send(msgMouseMove, 405, 20, 1);
    EXPECT_TRUE(mv.records.empty());
    EXPECT_TRUE(mv.has(macAction::moveWindow));
    EXPECT_FALSE(r.v.dragPending);
  }
  // Two presses 300 ms and 4 pixels apart zoom; 600 ms apart they are two presses.
  for (auto [gap, zooms] : {std::pair{300ms, true}, std::pair{600ms, false}}) {
    inputRig r;
    r.send(msgLButtonDown, 400, 20, 1);
    r.send(msgLButtonUp, 400, 20, 0);
    r.now += gap;
    auto second = r.send(msgLButtonDown, 404, 20, 1);
    EXPECT_EQ(second.has(macAction::zoomWorkArea), zooms) << gap.count();
    EXPECT_EQ(r.v.dragPending, !zooms);
    EXPECT_TRUE(second.records.empty());
  }
  // Below the strip a press goes at once.
  inputRig r;
  EXPECT_EQ(r.send(msgLButtonDown, 400, 56, 1).records.size(), 1u);
}

TEST(MacInput, DrawnButtonsAndTheCover) {
  // A press and release on the close button close the window, nothing sent.
  {
    inputRig r;
    auto hover = r.send(msgMouseMove, 26, 24);
    EXPECT_TRUE(hover.has(macAction::redraw));
    EXPECT_TRUE(hover.has(macAction::trackLeave));
    EXPECT_EQ(hover.records.size(), 1u);  // moves go on
    EXPECT_TRUE(r.send(msgLButtonDown, 26, 24, 1).records.empty());
    auto up = r.send(msgLButtonUp, 26, 24, 0);
    EXPECT_TRUE(up.records.empty());
    EXPECT_TRUE(up.has(macAction::closeWindow));
    // Leaving the buttons unlights them.
    EXPECT_TRUE(r.send(msgMouseMove, 500, 300).has(macAction::redraw));
    EXPECT_FALSE(r.v.hoverLights);
  }
  // A press that started off the button does not close on its release.
  {
    inputRig r;
    r.send(msgLButtonDown, 300, 300, 1);
    auto up = r.send(msgLButtonUp, 26, 24, 0);
    EXPECT_FALSE(up.has(macAction::closeWindow));
    EXPECT_EQ(up.records, (recs{{{3, 260, 400, 0, 0}}}));
  }
  // Minimise and zoom; the hit radius is lightR + max(lightR ÷ 3, 2) = 14.
  {
    inputRig r;
    r.send(msgLButtonDown, 66 + 14, 24, 1);
    EXPECT_TRUE(r.send(msgLButtonUp, 66 + 14, 24, 0).has(macAction::minimize));
    r.send(msgLButtonDown, 106, 24 - 14, 1);
    EXPECT_TRUE(r.send(msgLButtonUp, 106, 24 - 14, 0).has(macAction::zoomMonitor));
    EXPECT_EQ(lightAt(*r.pic, 66 + 15, 24), -1);
  }
  // With lightR 6 the radius is 8; with 12, 16.
  macBitmap b;
  b.light = {100, 200, 300};
  b.lightY = 50;
  for (auto [r, e] : {std::pair{6, 8}, std::pair{12, 16}}) {
    b.lightR = r;
    EXPECT_EQ(lightAt(b, 100 + e, 50), 0);
    EXPECT_EQ(lightAt(b, 100 + e + 1, 50), -1);
  }
  // A press on the cover, off the buttons, moves the window; a move there is sent.
  inputRig r;
  auto press = r.send(msgLButtonDown, 120, 36, 1);
  EXPECT_TRUE(press.records.empty());
  EXPECT_TRUE(press.has(macAction::moveWindow));
  EXPECT_EQ(r.send(msgMouseMove, 120, 36).records.size(), 1u);
}

TEST(MacInput, TheStripFollowsTheLightsRectangle) {
  macBitmap b;
  b.bounds = {0, 0, 500, 300};
  EXPECT_EQ(titleStrip(b, 600), 56);
  b.lights = {7, 20, 52, 12};  // 12 + 2 × 20 = 52 points
  EXPECT_EQ(titleStrip(b, 600), 104);
  b.bounds.h = 0;
  EXPECT_EQ(titleStrip(b, 600), 0);
}

}  // namespace
}  // namespace kv
