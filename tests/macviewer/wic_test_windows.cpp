// The imaging component's decoder against the plain one, on this system's
// own WIC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <tuple>

#include "macviewer/macdecode.h"
#include "tests/support/fake_mac_window.h"

namespace kv {
namespace {

// Gradients, edges and a flat area: what a window's picture holds.
std::string fixture(int w, int h, int quality) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      bool bar = y < h / 5;
      p[0] = bar ? 236 : uint8_t(x * 255 / w);
      p[1] = bar ? 236 : uint8_t(y * 255 / h);
      p[2] = bar ? 236 : uint8_t(((x / 16 + y / 16) % 2) ? 220 : 40);
      p[3] = 255;
    }
  return test::testJPEGOf(px, w, h, quality);
}

TEST(MacWIC, AgreesWithThePlainDecoderWithin2) {
  auto wic = newWICDecoder();
  for (auto [w, h, q] : {std::tuple{320, 200, 90}, std::tuple{641, 403, 75}, std::tuple{64, 48, 95}}) {
    std::string jpeg = fixture(w, h, q);
    auto a = wic->decode(jpeg);
    ASSERT_TRUE(a) << a.error().msg;
    auto b = decodeJPEGToBGRA(jpeg, macPictureSideLimit);
    ASSERT_TRUE(b);
    ASSERT_EQ(a->w, w);
    ASSERT_EQ(a->h, h);
    ASSERT_EQ(a->stride, 4 * w);
    ASSERT_EQ(a->pixels.size(), b->pixels.size());
    int worst = 0;
    for (size_t i = 0; i < a->pixels.size(); i++) worst = std::max(worst, std::abs(a->pixels[i] - b->pixels[i]));
    EXPECT_LE(worst, 2) << w << "x" << h;
    EXPECT_EQ(a->pixels[3], 255);
  }
}

TEST(MacWIC, TooWideIsDroppedByBoth) {
  auto wic = newWICDecoder();
  std::string wide = test::testJPEG(3841, 8, 10, 20, 30);
  EXPECT_EQ(wic->decode(wide).error().msg, "WIC decode failed");
  EXPECT_EQ(decodeMacJPEG(wic.get(), wide).error().msg, "bad frame");
  EXPECT_EQ(wic->decode("").error().msg, "no WIC");
  EXPECT_EQ(wic->decode("not a jpeg").error().msg, "WIC decode failed");
}

TEST(MacWIC, NoFactoryFallsBackToThePlainDecoder) {
  auto wic = newWICDecoderOf("{00000000-0000-0000-0000-000000000001}");
  std::string jpeg = fixture(100, 60, 90);
  EXPECT_EQ(wic->decode(jpeg).error().msg, "no WIC");
  auto p = decodeMacJPEG(wic.get(), jpeg);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->w, 100);
}

}  // namespace
}  // namespace kv
