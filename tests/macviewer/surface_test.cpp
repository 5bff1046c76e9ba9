// The layered window's picture in memory: shadow, radius, copy and fit,
// corners, the buttons' layout and the pointer and icon pictures.
#include "macviewer/surface.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/png.h"

namespace kv {
namespace {

// A window of content cw × ch with band m, in its own memory.
struct pixelsRig {
  std::vector<uint32_t> store;
  macPixels s;
  pixelsRig(int32_t cw, int32_t ch, int32_t m) : store(size_t(cw + 2 * m) * size_t(ch + 2 * m), 0x12345678u) {
    s.px = store.data();
    s.w = cw + 2 * m;
    s.h = ch + 2 * m;
    s.m = m;
  }
  uint32_t at(int32_t x, int32_t y) const { return store[size_t(y) * size_t(s.w) + size_t(x)]; }
};

macBitmap solid(int32_t w, int32_t h, uint32_t bgra) {
  macBitmap b;
  b.w = w;
  b.h = h;
  b.stride = 4 * w;
  b.pixels.resize(size_t(b.stride) * size_t(h));
  for (int32_t i = 0; i < w * h; i++) std::memcpy(&b.pixels[size_t(i) * 4], &bgra, 4);
  return b;
}

TEST(MacSurface, ShadowAlphaFallsOffWithTheDistance) {
  pixelsRig r(400, 300, 28);
  r.s.radius = 12;
  // The pixel whose centre lies 10.5 pixels right of the content, level
  // with its middle: d = 10.5, 76.5 × e^(−110.25 ÷ 231.95) = 47.6.
  EXPECT_EQ(shadowAlpha(r.s, 28 + 400 + 10, 28 + 150), 47);
  EXPECT_EQ(shadowAlpha(r.s, 28 + 200, 28 + 150), 76);  // inside
  EXPECT_EQ(shadowAlpha(r.s, 0, 0), 0);
  drawShadow(r.s);
  // What was drawn is the same curve (0.3 × 255 against 76.5 whole).
  const uint32_t a = r.at(28 + 400 + 10, 28 + 150) >> 24;
  EXPECT_EQ(a, uint32_t(std::floor(255 * 0.3 * std::exp(-110.25 / (2 * std::pow(28 / 2.6, 2))))));
  EXPECT_EQ(r.at(28 + 400 + 10, 28 + 150) & 0xFFFFFF, 0u);
  // The content's inner rows are left alone, and a second call draws nothing.
  EXPECT_EQ(r.at(28 + 200, 28 + 150), 0x12345678u);
  r.store[0] = 7;
  drawShadow(r.s);
  EXPECT_EQ(r.store[0], 7u);
}

TEST(MacSurface, RadiusFromTheMacOrTwelvePoints) {
  macBitmap b;
  b.w = 1200;
  b.h = 800;
  b.bounds = {0, 0, 1200, 800};
  EXPECT_EQ(contentRadius(b, 1200, 800), 12);
  EXPECT_EQ(contentRadius(b, 600, 400), 6);
  b.radius = 20;  // picture pixels, scaled to the content
  EXPECT_EQ(contentRadius(b, 600, 400), 10);
  b.radius = 5000;
  EXPECT_EQ(contentRadius(b, 600, 100), 50);  // at most half a side
  b.radius = 0;
  b.bounds = {};
  EXPECT_EQ(contentRadius(b, 600, 400), 0);
}

TEST(MacSurface, PicturesAreCopiedNearTheirSizeAndFittedWhenTheShapeDiffers) {
  struct row {
    int32_t pw, ph, cw, ch;
    macPlacement want;
  } rows[] = {
      {1600, 900, 1000, 600, {false, 0, 19, 1000, 562}}, {900, 1600, 600, 1000, {false, 19, 0, 562, 1000}},
      {999, 600, 1000, 600, {true, 0, 0, 1000, 600}},    {2000, 1200, 1000, 600, {false, 0, 0, 1000, 600}},
      {1000, 610, 1000, 600, {false, 0, 0, 1000, 600}},  // within 2 %: stretched to fill
  };
  for (auto& r : rows) {
    macBitmap b;
    b.w = r.pw;
    b.h = r.ph;
    auto p = placePicture(b, r.cw, r.ch);
    EXPECT_EQ(p.copy, r.want.copy) << r.pw << "x" << r.ph;
    EXPECT_EQ((std::array{p.x, p.y, p.w, p.h}), (std::array{r.want.x, r.want.y, r.want.w, r.want.h}));
  }
}

TEST(MacSurface, ComposeFitsWithOpaqueBarsAndRepeatsTheLastColumn) {
  {
    pixelsRig r(1000, 600, 10);
    memoryCanvas c(r.s);
    composeFrame(r.s, c, solid(1600, 900, 0xFF4080C0u), nullptr, false);
    EXPECT_EQ(r.at(10 + 500, 10 + 5), 0xFF000000u);         // bar: opaque black
    EXPECT_EQ(r.at(10 + 500, 10 + 19), 0xFF4080C0u);        // picture
    EXPECT_EQ(r.at(10 + 500, 10 + 600 - 19), 0xFF000000u);  // lower bar
  }
  {
    pixelsRig r(100, 80, 10);
    memoryCanvas c(r.s);
    macBitmap pic = solid(99, 80, 0xFF101010u);
    std::memcpy(&pic.pixels[size_t(98) * 4], "\x01\x02\x03\xFF", 4);  // top row's last pixel
    composeFrame(r.s, c, pic, nullptr, false);
    EXPECT_EQ(r.at(10 + 99, 10), r.at(10 + 98, 10));
    EXPECT_EQ(r.at(10 + 99, 10), 0xFF030201u);
  }
}

TEST(MacSurface, CornersFadeIntoTheShadow) {
  pixelsRig r(200, 100, 28);
  memoryCanvas c(r.s);
  macBitmap pic = solid(200, 100, 0xFFFFFFFFu);
  pic.bounds = {0, 0, 200, 100};  // radius 12
  composeFrame(r.s, c, pic, nullptr, false);
  EXPECT_EQ(r.s.radius, 12);
  EXPECT_EQ(r.s.covN, 12);
  // The corner pixel is outside the circle: the shadow's alpha, no colour.
  const uint32_t corner = r.at(28, 28);
  EXPECT_EQ(corner & 0xFFFFFF, 0u);
  EXPECT_EQ(corner >> 24, uint32_t(shadowAlpha(r.s, 28, 28)));
  EXPECT_EQ(r.at(28 + 199, 28 + 99), (uint32_t(shadowAlpha(r.s, 28 + 199, 28 + 99)) << 24));
  EXPECT_EQ(r.at(28 + 100, 28 + 50), 0xFFFFFFFFu);
  // Without a radius or with a mask of side 0, the corners stay square.
  for (bool mask : {false, true}) {
    pixelsRig sq(200, 100, 28);
    memoryCanvas sc(sq.s);
    macBitmap p = solid(200, 100, 0xFFFFFFFFu);
    p.bounds = mask ? macRect{0, 0, 200, 100} : macRect{};
    auto m = mask ? std::make_shared<macCorner>(macCorner{0, 100, ""}) : nullptr;
    composeFrame(sq.s, sc, p, m, false);
    EXPECT_EQ(sq.s.covN, 0);
    EXPECT_EQ(sq.at(28, 28), 0xFFFFFFFFu) << mask;
  }
}

TEST(MacSurface, TheMasksCoverageIsBoundedAndScaled) {
  // A 2 × 2 mask for a window 1 unit wide, on a content 1200 wide: scale 1200.
  pixelsRig r(1200, 300, 0);
  auto huge = std::make_shared<macCorner>(macCorner{512, 1, std::string(512 * 512, '\x80')});
  coverage(r.s, huge, 1200, 300, 12);
  EXPECT_EQ(r.s.covN, 150);
  EXPECT_EQ(r.s.cov.size(), 150u * 150u);
  // A mask of the content's own width: its samples as they are; past its end, inside.
  auto m = std::make_shared<macCorner>(macCorner{2, 200, std::string("\x00\x40\x80\xff", 4)});
  coverage(r.s, m, 200, 100, 0);
  ASSERT_EQ(r.s.covN, 2);
  EXPECT_EQ(std::vector<int>(r.s.cov.begin(), r.s.cov.end()), (std::vector<int>{0, 64, 128, 255}));
  // Half the scale: every mask pixel spans two content pixels, blended.
  coverage(r.s, m, 400, 100, 0);
  ASSERT_EQ(r.s.covN, 4);
  EXPECT_EQ(r.s.cov[0], 0);  // (−0.25, −0.25): three samples outside read 0
  EXPECT_EQ(r.s.cov[3], uint8_t(std::round(0.75 * 0.75 * 64 + 0.75 * 0.25 * 255)));
}

TEST(MacSurface, ButtonsAreLaidOutAtTheDrawnScale) {
  macBitmap b;
  b.w = 1000;
  b.h = 600;
  b.light = {26, 66, 106};
  b.lightY = 24;
  b.lightR = 11;
  EXPECT_FALSE(lightsLayout(b, 0, 0, 500, 300));  // no cover: the Mac's own buttons show
  b.cover[2] = 124;
  auto l = lightsLayout(b, 10, 20, 500, 300);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->r, 5);
  EXPECT_EQ(l->cy, 20 + 12);
  EXPECT_EQ((std::array{l->cx[0], l->cx[1], l->cx[2]}), (std::array{10 + 13, 10 + 33, 10 + 53}));
  EXPECT_EQ(l->pen, 1);
  EXPECT_EQ(l->e, 2);
}

// A PNG of w × h made now.
std::string pngOf(uint32_t w, uint32_t h) {
  struct src final : pngRowSource {
    std::vector<uint8_t> line;
    const uint8_t* row(uint32_t, uint8_t*) override { return line.data(); }
  } s;
  s.line.assign(size_t(w) * 4, 0);
  for (uint32_t x = 0; x < w; x++) {
    s.line[x * 4] = 200;  // red
    s.line[x * 4 + 3] = 128;
  }
  return *writePNG(w, h, s);
}

TEST(MacSurface, PointerAndIconPicturesAreCheckedBeforeDecoding) {
  auto ok = cursorImage(pngOf(32, 32), 40, -3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->hx, 31);
  EXPECT_EQ(ok->hy, 0);
  // Straight alpha in B, G, R, A order.
  EXPECT_EQ(std::vector<int>(ok->bgra.begin(), ok->bgra.begin() + 4), (std::vector<int>{0, 0, 200, 128}));
  EXPECT_FALSE(cursorImage(pngOf(129, 20), 0, 0));
  EXPECT_FALSE(cursorImage("not a png", 0, 0));
  // A header that claims a huge picture is refused before any decoding.
  std::string lie = pngOf(16, 16);
  lie[16] = '\x7f';
  EXPECT_EQ(pngHeaderSize(lie)->first, 0x7f000010u);
  EXPECT_FALSE(iconImage(lie, 32));
  auto icon = iconImage(pngOf(64, 64), 16);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->bgra.size(), 16u * 16u * 4u);
  EXPECT_EQ(icon->bgra[2], 200);
  EXPECT_EQ(icon->bgra[3], 128);
}

}  // namespace
}  // namespace kv
