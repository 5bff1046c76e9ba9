// Cursor pictures from raw pixels, and what the watcher tells the Mac look
// by look.
#include "streamhost/cursor.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace kv {
namespace {

std::string bgra(std::initializer_list<uint32_t> px) {  // 0xAARRGGBB each
  std::string out;
  for (uint32_t p : px) {
    out += char(p & 0xFF);
    out += char(p >> 8 & 0xFF);
    out += char(p >> 16 & 0xFF);
    out += char(p >> 24);
  }
  return out;
}
std::string maskRow(std::string_view bits) {  // '1' set, '0' clear
  std::string out;
  for (char b : bits) out += b == '1' ? std::string("\xff\xff\xff\x00", 4) : std::string(4, '\0');
  return out;
}
// RGBA pixels as letters: . transparent, B black, W white, ? anything else.
std::string picture(const std::string& rgba, int width) {
  std::string out;
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    auto c = [&](size_t k) { return uint8_t(rgba[i + k]); };
    if (i && (i / 4) % width == 0) out += '\n';
    if (c(3) == 0 && c(0) == 0 && c(1) == 0 && c(2) == 0)
      out += '.';
    else if (c(3) == 255 && c(0) == 0 && c(1) == 0 && c(2) == 0)
      out += 'B';
    else if (c(3) == 255 && c(0) == 255 && c(1) == 255 && c(2) == 255)
      out += 'W';
    else
      out += '?';
  }
  return out;
}

TEST(CursorPicture, MonochromeTruthTableAndOneWideOutline) {
  // A 5 x 3 cursor: AND 1 everywhere but where XOR draws, an inverting beam
  // down the middle column, one opaque white and one opaque black pixel.
  std::string mask = maskRow("11111") + maskRow("11101") + maskRow("10111")     // AND
                     + maskRow("00100") + maskRow("00110") + maskRow("00100");  // XOR
  EXPECT_EQ(picture(monoCursorPixels(5, 3, mask), 5),
            ".WBW.\n"
            ".WBW.\n"
            "WBBW.");
  // Too few rows for both masks: nothing but transparency.
  EXPECT_EQ(picture(monoCursorPixels(2, 1, maskRow("00")), 2), "..");
}

TEST(CursorPicture, ColourAlphaComesFromPixelsOrElseTheMask) {
  std::string noAlpha = bgra({0x00112233, 0x00445566});
  // Without alpha anywhere the mask decides: 0 opaque, set transparent.
  EXPECT_EQ(colorCursorPixels(2, 1, noAlpha, maskRow("01")), std::string("\x11\x22\x33\xff\x44\x55\x66\x00", 8));
  // No readable mask: opaque.
  EXPECT_EQ(colorCursorPixels(2, 1, noAlpha, ""), std::string("\x11\x22\x33\xff\x44\x55\x66\xff", 8));
  // Alpha in one pixel: every pixel takes its own, the mask is ignored, and
  // colours stay as they are (not divided by alpha).
  EXPECT_EQ(colorCursorPixels(2, 1, bgra({0x80112233, 0x00445566}), maskRow("00")),
            std::string("\x11\x22\x33\x80\x44\x55\x66\x00", 8));
}

TEST(CursorPicture, PayloadHeaderAndSizeLimits) {
  EXPECT_EQ(cursorPayload(32, 32, 0, 0, "").substr(0, 8), std::string("\x00\x20\x00\x20\x00\x00\x00\x00", 8));
  EXPECT_EQ(cursorPayload(1, 1, 70000, 3, "rgba"), std::string("\x00\x01\x00\x01\x11\x70\x00\x03rgba", 12));
  for (auto [w, h, ok] :
       {std::tuple{1, 1, true}, {256, 256, true}, {0, 5, false}, {257, 4, false}, {512, 512, false}}) {
    EXPECT_EQ(cursorSizeFits(w, h), ok) << w << "x" << h;
  }
}

// A system whose cursor the test sets, with custom pictures that exist or not.
class scriptedCursors final : public cursorSystem {
 public:
  std::map<uint64_t, uint8_t> standardCursors() override { return {{100, 0}, {101, 0}, {102, 1}}; }
  std::optional<look> current() override { return now; }
  result<std::string> picture(uint64_t h) override {
    if (h >= 900) return fail("cursor of 512x512 is too large");
    return "pic" + std::to_string(h);
  }
  std::optional<look> now;
};

TEST(CursorWatch, WhatEachLookSends) {
  scriptedCursors sys;
  cursorWatch w;
  std::vector<std::string> sent;
  bool queueFull = false;
  auto offer = [&](char type, std::string payload) {
    if (queueFull) return false;
    sent.push_back(type == 'C' ? "C" + std::to_string(uint8_t(payload[0])) : "I " + payload);
    return true;
  };
  struct step {
    std::optional<cursorSystem::look> seen;
    bool secure, full;
    std::vector<std::string> want;
  };
  using L = cursorSystem::look;
  const std::vector<step> steps = {
      {L{true, 100}, false, false, {"C0"}},  // the first look always sends, even the arrow
      {L{true, 101}, false, false, {}},      // application starting is the arrow too
      {L{true, 102}, false, false, {"C1"}},
      {std::nullopt, false, false, {}},        // the system would not say: nothing
      {L{false, 102}, false, false, {"C11"}},  // hidden
      {L{true, 0}, false, false, {}},          // no handle: still hidden, sent once
      {L{true, 500}, false, false, {"I pic500"}},
      {L{true, 500}, false, false, {}},
      {L{true, 501}, false, false, {"I pic501"}},
      {L{true, 102}, false, false, {"C1"}},
      {L{true, 501}, false, false, {"I pic501"}},  // back to the custom one: its picture again
      {L{true, 900}, false, false, {"C0"}},        // no picture: the arrow, once
      {L{true, 901}, false, false, {}},
      {L{true, 102}, true, false, {}},  // secure desktop: the arrow, already sent
      {L{true, 500}, true, false, {}},
      {L{true, 102}, false, true, {}},       // queue full: not taken...
      {L{true, 102}, false, false, {"C1"}},  // ...and offered again
  };
  for (size_t i = 0; i < steps.size(); i++) {
    sys.now = steps[i].seen;
    queueFull = steps[i].full;
    sent.clear();
    w.look(sys.now, steps[i].secure, sys.standardCursors(), sys, offer);
    EXPECT_EQ(sent, steps[i].want) << "look " << i;
  }
}

}  // namespace
}  // namespace kv
