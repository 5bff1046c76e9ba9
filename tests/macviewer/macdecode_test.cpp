#include "macviewer/macdecode.h"

#include <gtest/gtest.h>

#include "tests/support/fake_mac_window.h"

namespace kv {
namespace {

// A picture of one colour, B, G, R.
macBitmap filled(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  macBitmap m;
  m.w = w;
  m.h = h;
  m.stride = 4 * w;
  m.pixels.resize(size_t(m.stride) * h);
  for (size_t i = 0; i < m.pixels.size(); i += 4) {
    m.pixels[i] = b;
    m.pixels[i + 1] = g;
    m.pixels[i + 2] = r;
    m.pixels[i + 3] = 255;
  }
  return m;
}
uint8_t* px(macBitmap& m, int x, int y) { return m.pixels.data() + y * m.stride + x * 4; }
void paint(macBitmap& m, int x, int y, uint8_t b, uint8_t g, uint8_t r) {
  auto* p = px(m, x, y);
  p[0] = b;
  p[1] = g;
  p[2] = r;
}

// A grey window with black outside a quarter circle of radius r at each corner.
macBitmap roundWindow(int w, int h, int r) {
  macBitmap m = filled(w, h, 200, 200, 200);
  for (int y = 0; y < r; y++)
    for (int x = 0; x < r; x++) {
      int dx = r - x, dy = r - y;
      if (dx * dx + dy * dy > r * r) {
        paint(m, x, y, 0, 0, 0);
        paint(m, w - 1 - x, y, 0, 0, 0);
        paint(m, x, h - 1 - y, 0, 0, 0);
        paint(m, w - 1 - x, h - 1 - y, 0, 0, 0);
      }
    }
  return m;
}

TEST(MacCorners, RadiusFromWhereTheDiagonalMeetsTheWindow) {
  // Black up to (3,3), grey from (4,4): radius 14.
  macBitmap m = filled(200, 120, 200, 200, 200);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) paint(m, x, y, 0, 0, 0);
  EXPECT_EQ(cornerRadius(m), 14);
  // A search of at most 11 Mac points: at 0.25 pixels a point the walk stops at 2.
  m.bounds.w = 800;
  EXPECT_EQ(cornerRadius(m), 0);
  // Bright at once, too small, or dark all the way: none.
  EXPECT_EQ(cornerRadius(filled(200, 120, 200, 200, 200)), 0);
  EXPECT_EQ(cornerRadius(filled(59, 120, 0, 0, 0)), 0);
  EXPECT_EQ(cornerRadius(filled(200, 120, 0, 0, 0)), 0);
}

TEST(MacCorners, FillPaintsTheOutsideWithTheEdgeColour) {
  macBitmap m = roundWindow(200, 120, 12);
  fillCorners(m);
  for (int y : {0, 1, 5, 119, 114})
    for (int x : {0, 1, 5, 199, 194}) EXPECT_EQ(px(m, x, y)[0], 200) << x << "," << y;
  // Bright at the first pixel: nothing to fill; found at column 1: nothing either.
  macBitmap bright = filled(200, 120, 200, 200, 200);
  paint(bright, 199, 0, 0, 0, 0);
  fillCorners(bright);
  EXPECT_EQ(px(bright, 199, 0)[0], 0);
  macBitmap one = filled(200, 120, 200, 200, 200);
  paint(one, 0, 0, 0, 0, 0);
  paint(one, 0, 1, 0, 0, 0);
  fillCorners(one);
  EXPECT_EQ(px(one, 0, 0)[0], 0);
  EXPECT_EQ(px(one, 0, 1)[0], 0);
}

TEST(MacButtons, LightsRectangleWithoutButtonPixelsGivesCentresAndNoCover) {
  macBitmap m = filled(400, 300, 236, 236, 236);
  m.bounds.w = 200;  // s = 2
  m.lights = {7, 6, 52, 12};
  coverButtons(m);
  EXPECT_EQ(m.light, (std::array<int32_t, 3>{26, 66, 106}));
  EXPECT_EQ(m.lightY, 24);
  EXPECT_EQ(m.lightR, 11);
  EXPECT_EQ(m.cover[2], 0);
}

TEST(MacButtons, RedYellowGreenFoundAndCoveredWithTheBarColour) {
  macBitmap m = filled(400, 300, 236, 236, 236);
  m.bounds.w = 400;  // s = 1
  const uint8_t colours[3][3] = {{87, 95, 255}, {46, 188, 254}, {64, 200, 40}};
  for (int i = 0; i < 3; i++)
    for (int y = 10; y <= 20; y++)
      for (int x = 20 + 20 * i - 5; x <= 20 + 20 * i + 5; x++)
        if (x >= 20 && x <= 60) paint(m, x, y, colours[i][0], colours[i][1], colours[i][2]);
  coverButtons(m);
  EXPECT_EQ(m.light, (std::array<int32_t, 3>{20, 40, 60}));
  EXPECT_EQ(m.lightY, 15);
  EXPECT_EQ(m.lightR, 6);
  EXPECT_EQ(m.cover[0], 18);
  EXPECT_EQ(m.cover[1], 8);
  EXPECT_EQ(m.cover[2], 62);
  EXPECT_EQ(m.cover[3], 22);
  for (int x = 18; x <= 62; x++) EXPECT_EQ(px(m, x, 15)[2], 236) << x;
}

TEST(MacButtons, BlueOrGreyIsNoButton) {
  for (auto c : std::vector<std::array<uint8_t, 3>>{{255, 120, 60}, {236, 236, 236}, {40, 40, 40}, {255, 255, 255}}) {
    EXPECT_FALSE(buttonPixel(c[0], c[1], c[2]));
    macBitmap m = filled(400, 300, 236, 236, 236);
    m.bounds.w = 400;
    for (int y = 10; y <= 20; y++)
      for (int x = 20; x <= 60; x++) paint(m, x, y, c[0], c[1], c[2]);
    coverButtons(m);
    EXPECT_EQ(m.lightR, 0);
  }
}

TEST(MacJPEG, ScansAreCountedAndTooManyAreNotDecoded) {
  const std::string one = test::testJPEG(64, 48, 10, 120, 240);
  auto shape = readJPEGShape(one);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->w, 64);
  EXPECT_EQ(shape->h, 48);
  EXPECT_EQ(shape->scans, 1);
  // The same picture with its scan repeated: a stream of many scans, as a
  // hostile progressive picture has thousands.
  const size_t sos = one.find("\xFF\xDA"), eoi = one.rfind("\xFF\xD9");
  ASSERT_NE(sos, std::string::npos);
  ASSERT_NE(eoi, std::string::npos);
  auto withScans = [&](int n) {
    std::string j = one.substr(0, sos);
    for (int i = 0; i < n; i++) j += one.substr(sos, eoi - sos);
    return j + "\xFF\xD9";
  };
  EXPECT_EQ(readJPEGShape(withScans(macScanLimit))->scans, macScanLimit);
  auto many = decodeMacJPEG(nullptr, withScans(28000));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().msg, "bad frame");
  EXPECT_FALSE(decodeMacJPEG(nullptr, withScans(macScanLimit + 1)));
  // Stuffed bytes and restart markers inside a scan are no new scan.
  EXPECT_EQ(readJPEGShape(std::string("\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x10\x00\x20\x01\x01\x11\x00", 15) +
                          std::string("\xFF\xDA\x00\x02\x12\xFF\x00\x34\xFF\xD3\x56\xFF\xD9", 13))
                ->scans,
            1);
}

TEST(MacJPEG, ThePixelBudgetIsSharedAndRefills) {
  fakeClock clock;
  macPixelBudget budget(1000, clock);
  EXPECT_TRUE(budget.take(600));
  EXPECT_FALSE(budget.take(600));  // over what is left: nothing taken
  EXPECT_TRUE(budget.take(400));
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(budget.take(500));
  EXPECT_FALSE(budget.take(1));
  clock.advance(std::chrono::seconds(10));  // at most one second saved up
  EXPECT_FALSE(budget.take(1001));
  EXPECT_TRUE(budget.take(1000));
  // A picture beyond the budget is dropped before it is decoded.
  macPixelBudget small(64 * 48, clock);
  const std::string jpeg = test::testJPEG(64, 48, 10, 120, 240);
  EXPECT_TRUE(decodeMacJPEG(nullptr, jpeg, &small));
  auto over = decodeMacJPEG(nullptr, jpeg, &small);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().msg, "over the decoding budget");
}

TEST(MacJPEG, PlainDecoderLimitsTheSides) {
  auto ok = decodeMacJPEG(nullptr, test::testJPEG(3840, 8, 10, 120, 240));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->w, 3840);
  auto wide = decodeMacJPEG(nullptr, test::testJPEG(3841, 8, 10, 120, 240));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().msg, "bad frame");
  EXPECT_EQ(decodeMacJPEG(nullptr, "\xFF\xD8garbage").error().msg, "bad frame");
  // Without an imaging factory, the plain decoder takes every picture.
  auto wic = newWICDecoderOf("{00000000-0000-0000-0000-000000000001}");
  auto p = decodeMacJPEG(wic.get(), test::testJPEG(64, 48, 10, 120, 240));
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->pixels[1], 120, 2);
  EXPECT_EQ(wic->decode("").error().msg, "no WIC");
}

}  // namespace
}  // namespace kv
