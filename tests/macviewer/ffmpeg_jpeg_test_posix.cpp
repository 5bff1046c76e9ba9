// Pictures from another encoder than ours: ffmpeg's MJPEG, 4:2:0 and 4:4:4.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/process.h"
#include "macviewer/macframe.h"
#include "tests/support/fake_mac_window.h"

namespace kv {
namespace {

TEST(MacFFmpegJPEG, DecodedWithItsMetadata) {
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  auto c = *macFrameCipher(std::string(64, '3'));
  for (const char* pix : {"yuvj420p", "yuvj444p"}) {
    processSpec spec;
    spec.exe = "/usr/bin/ffmpeg";
    spec.args = {"-loglevel", "error", "-f", "lavfi", "-i",    "color=c=0x506070:s=202x122", "-frames:v", "1",
                 "-pix_fmt",  pix,     "-f", "mjpeg", "pipe:1"};
    auto out = runProcess(spec, std::chrono::seconds(60));
    ASSERT_TRUE(out && out->exitCode == 0) << pix;
    std::string f;
    for (int32_t v : {10, 20, 101, 61, 0, 0, 0, 0}) test::putBE32(f, v);
    test::putBE64(f, 1'700'000'000'000);
    test::putBE64(f, 1);
    test::putBE64(f, 2);
    test::putBE32(f, 9);
    auto d = decodeMacPacket(nullptr, *c, aesGcmSealRaw(c->key, test::withMacMetadata(out->out, f)));
    auto* b = std::get_if<std::shared_ptr<macBitmap>>(&d);
    ASSERT_TRUE(b) << pix;
    EXPECT_EQ((*b)->w, 202);
    EXPECT_EQ((*b)->h, 122);
    EXPECT_EQ((*b)->bounds, (macRect{10, 20, 101, 61}));
    EXPECT_TRUE((*b)->cornersFilled);
    EXPECT_EQ((*b)->radius, 9);
    const uint8_t* p = (*b)->pixels.data() + 60 * (*b)->stride + 100 * 4;
    EXPECT_NEAR(p[0], 0x70, 4) << pix;
    EXPECT_NEAR(p[1], 0x60, 4) << pix;
    EXPECT_NEAR(p[2], 0x50, 4) << pix;
  }
}

}  // namespace
}  // namespace kv
