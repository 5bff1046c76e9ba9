// Debian's ffmpeg is the Linux build's encoder: its FLV of a test picture
// becomes "H" and "V" messages that decode back to the same pictures.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/process.h"
#include "streamhost/encoder.h"
#include "streamhost/flv.h"
#include "streamhost/framing.h"
#include "tests/streamhost/h264_rig.h"

namespace kv {
namespace {

const char* const ffmpeg = "/usr/bin/ffmpeg";

// The software encoder's arguments as a window stream runs them, with a
// test source in place of the capture and no hardware download step.
// "+low_delay" adds to the encoder's flags: a bare "low_delay" would
// replace them, global header included, and the FLV muxer then writes an
// empty configuration and start-code pictures.
std::vector<std::string> x264Args(int frames) {
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-flags",
          "+low_delay",
          "-filter_complex",
          "testsrc2=size=1280x720:rate=60,format=bgra,scale=in_range=pc:out_range=tv:out_color_matrix=bt601,"
          "format=yuv420p",
          "-c:v",
          "libx264",
          "-preset",
          "ultrafast",
          "-tune",
          "zerolatency",
          "-crf",
          "18",
          "-threads",
          "6",
          "-maxrate",
          "8000k",
          "-bufsize",
          "400k",
          "-bf",
          "0",
          "-g",
          "60",
          "-fps_mode",
          "passthrough",
          "-bsf:v",
          "h264_metadata=colour_primaries=1:transfer_characteristics=13:matrix_coefficients=6:video_full_range_flag=0",
          "-frames:v",
          std::to_string(frames),
          "-f",
          "flv",
          "-flvflags",
          "no_duration_filesize",
          "-flush_packets",
          "1",
          "-muxdelay",
          "0",
          "-muxpreload",
          "0",
          "pipe:1"};
}

TEST(FLVFromFFmpeg, X264OutputBecomesMessagesThatDecodeAgain) {
  if (!std::filesystem::exists(ffmpeg)) GTEST_SKIP() << "no ffmpeg: scripts/deps-debian.sh installs it";
  const int frames = 90;
  auto enc = encoderProcess::start(ffmpeg, x264Args(frames));
  ASSERT_TRUE(enc) << enc.error().msg;
  peekReader r(**enc);
  ASSERT_TRUE(r.discard(flvFileHead));

  char head[flvTagHead];
  int skipped = 0;
  std::string firstType;
  std::vector<std::string> pictures;
  std::string config;
  for (;;) {
    auto m = readFLVPacket(r, head);
    if (!m) {
      EXPECT_EQ(m.error().msg, "EOF");
      break;
    }
    if (m->empty()) {
      if (firstType.empty()) skipped++;
      continue;
    }
    if (firstType.empty()) firstType = m->substr(0, 1);
    ASSERT_EQ(getBE32(*m, 1), m->size() - 5);
    if ((*m)[0] == 'H') {
      config = m->substr(5);
    } else {
      pictures.push_back(*m);
    }
  }
  (*enc)->stop();
  EXPECT_EQ((*enc)->errorHead(), "");
  EXPECT_GE(skipped, 1) << "the script tag comes first and gives no message";
  EXPECT_EQ(firstType, "H");
  ASSERT_EQ(pictures.size(), size_t(frames));
  EXPECT_EQ(pictures[0][5], 1) << "the first picture is a key picture";

  ASSERT_GE(config.size(), 7u);
  EXPECT_EQ(config[0], 1) << "avcC version";
  EXPECT_EQ(uint8_t(config[4]) & 3, 3) << "4-byte NAL lengths";
  // The configuration's parameter sets, then every picture's NAL units.
  std::string h264 = test::parameterSets(config);
  uint32_t prevTS = 0;
  for (size_t i = 0; i < pictures.size(); i++) {
    const std::string& v = pictures[i];
    uint32_t ts = getBE32(v, 6);
    if (i > 0) {
      EXPECT_GE(ts - prevTS, 16u) << i;
      EXPECT_LE(ts - prevTS, 17u) << i;
    }
    prevTS = ts;
    // The length prefixes cover the payload exactly.
    EXPECT_TRUE(test::pictureNALs(v, h264)) << i;
  }
  EXPECT_EQ(test::probeH264(h264), "1280,720," + std::to_string(frames) + "\n");
}

TEST(FLVFromFFmpeg, TheErrorOutputIsKeptForTheLog) {
  if (!std::filesystem::exists(ffmpeg)) GTEST_SKIP() << "no ffmpeg";
  auto enc =
      encoderProcess::start(ffmpeg, {"-hide_banner", "-f", "lavfi", "-i", "nosuchsource", "-f", "flv", "pipe:1"}, 20);
  ASSERT_TRUE(enc);
  char buf[64];
  auto r = (*enc)->read(buf, sizeof buf);
  EXPECT_FALSE(r);
  (*enc)->stop();
  EXPECT_EQ((*enc)->errorHead().size(), 20u) << (*enc)->errorHead();
}

}  // namespace
}  // namespace kv
