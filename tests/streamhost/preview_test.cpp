// Dialog previews over fake windows: the screen region when nothing covers
// the window, its own picture otherwise, nothing for a blank or misplaced
// window, and JPEGs that libjpeg-turbo reads back at the window's size.
#include "streamhost/preview.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "base/log.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/log_capture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kv {
namespace {

constexpr uint64_t D = 0x0102030405060708ull;

struct decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// The JPEG after the 8-byte handle, decoded.
std::optional<decoded> decode(const std::string& payload) {
  if (payload.size() <= 8) return std::nullopt;
  auto* jpeg = reinterpret_cast<const unsigned char*>(payload.data() + 8);
  unsigned long size = static_cast<unsigned long>(payload.size() - 8);
  tjhandle tj = tjInitDecompress();
  decoded d;
  int sub = 0, space = 0;
  bool ok = tjDecompressHeader3(tj, jpeg, size, &d.width, &d.height, &sub, &space) == 0;
  if (ok) {
    d.rgb.resize(size_t(d.width) * size_t(d.height) * 3);
    ok = tjDecompress2(tj, jpeg, size, d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0) == 0;
  }
  tjDestroy(tj);
  if (!ok) return std::nullopt;
  return d;
}

class Preview : public ::testing::Test {
 protected:
  void SetUp() override {
    ws.putOnTop(D, fakeWindow{.frame = winRect{100, 100, 420, 340}, .outer = winRect{92, 92, 428, 348}, .colour = 0xff0000ff});
    ws.focus(D);
  }
  fakeDesktop ws;
  previewWindow w{D, 100, 100, 320, 240};
};

TEST_F(Preview, TheUncoveredRegionOfTheScreen) {
  auto p = dialogPreview(ws, w);
  ASSERT_GT(p.size(), 8u);
  EXPECT_EQ(p.substr(0, 8), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  auto d = decode(p);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 320);
  EXPECT_EQ(d->height, 240);
  EXPECT_GT(d->rgb[0], 200);  // red
  EXPECT_LT(d->rgb[2], 60);
}

TEST_F(Preview, ACoveredWindowIsGrabbedOnItsOwnAndCutToItsFrame) {
  ws.putOnTop(0x9, fakeWindow{.frame = winRect{300, 300, 600, 600}, .pid = 999, .colour = 0xff00ff00});
  auto d = decode(dialogPreview(ws, w));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 320);
  EXPECT_EQ(d->height, 240);
  // The bottom-right corner is covered on screen, but not in the window's own picture.
  size_t last = d->rgb.size() - 3;
  EXPECT_GT(d->rgb[last], 200);
  EXPECT_LT(d->rgb[last + 1], 60);
}

TEST_F(Preview, NothingToShow) {
  struct row {
    const char* why;
    std::function<void()> setUp;
    previewWindow w;
  } rows[] = {
      {"too narrow", [] {}, {D, 100, 100, 31, 240}},
      {"too short", [] {}, {D, 100, 100, 320, 23}},
      {"moved since it was listed", [] {}, {D, 101, 100, 320, 240}},
      {"hidden", [&] { ws.edit(D, [](auto& f) { f.visible = false; }); }, w},
      {"covered and its own grab fails",
       [&] {
         ws.focus(0);
         ws.edit(D, [](auto& f) { f.grabFails = true; });
       },
       w},
      {"covered and its own picture is black",
       [&] {
         ws.focus(0);
         ws.edit(D, [](auto& f) { f.colour = 0xff000000; });
       },
       w},
      {"covered and its rectangle does not hold the frame",
       [&] {
         ws.focus(0);
         ws.edit(D, [](auto& f) { f.outer = winRect{110, 92, 428, 348}; });
       },
       w},
  };
  for (auto& r : rows) {
    SetUp();
    r.setUp();
    EXPECT_EQ(dialogPreview(ws, r.w), "") << r.why;
  }
}

// A region grab that fails falls back to the window's own picture, and its
// cause is logged once, not for every preview.
TEST_F(Preview, AFailingGrabIsLoggedOnceAndTheWindowGrabbedOnItsOwn) {
  logToStderr(false);
  test::logCapture caught{test::logCapture::startingWith("preview: ")};
  ws.failScreenGrab(true);
  std::vector<std::string> previews;
  for (int i = 0; i < 3; i++) previews.push_back(dialogPreview(ws, w));
  const auto lines = caught.stop();
  for (const auto& p : previews) {
    auto d = decode(p);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, 320);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"preview: no picture: BitBlt: Access is denied."}));
}

TEST(PreviewRules, SizesQualityAndBlankness) {
  EXPECT_TRUE(previewSizeOK(32, 24));
  EXPECT_TRUE(previewSizeOK(1944, 2160));
  EXPECT_FALSE(previewSizeOK(3841, 100));
  EXPECT_FALSE(previewSizeOK(100, 2161));
  EXPECT_FALSE(previewSizeOK(2000, 2101)) << "over 4200000 pixels";
  EXPECT_EQ(previewQuality(1000 * 800), 92);
  EXPECT_EQ(previewQuality(1001 * 800), 82);

  rgbaPicture p{100, 50, std::vector<uint8_t>(100 * 50 * 4, 0)};
  EXPECT_TRUE(blankPicture(p));
  // A lit pixel off the sample grid is not seen; one on it is.
  p.rgba[(1 * 100 + 1) * 4] = 255;
  EXPECT_TRUE(blankPicture(p));
  p.rgba[(49 * 100 + 99) * 4 + 1] = 1;
  EXPECT_FALSE(blankPicture(p));
}

}  // namespace
}  // namespace kv
