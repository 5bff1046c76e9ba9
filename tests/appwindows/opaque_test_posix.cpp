// The measurement's child handling, with shell scripts standing in for the
// window grab (Linux has no windows to grab): real ffmpeg output, a grab that
// hangs, and one that never stops writing.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "appwindows/opaque.h"
#include "base/files.h"
#include "tests/appwindows/bmp_fixture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

class MeasureOpaque : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kelvara-opaque-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string script(const std::string& body) {
    auto p = dir / "grab.sh";
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir / "args").string() << "'\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  fs::path dir;
};

TEST_F(MeasureOpaque, ReadsRealFFmpegOutput) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  // 64 × 48, opaque from column 5 to 58 and row 4 to 43.
  auto grab = script(
      "exec /usr/bin/ffmpeg -hide_banner -loglevel error -f lavfi -i "
      "\"color=c=black:s=64x48,format=bgra,geq=r=200:g=10:b=10:a='if(between(X,5,58)*between(Y,4,43),255,0)'\" "
      "-frames:v 1 -c:v bmp -f image2pipe pipe:1");
  auto box = measureOpaque(grab, 4242);
  ASSERT_TRUE(box);
  EXPECT_EQ(std::tie(box->w, box->h), std::make_tuple(64, 48));
  EXPECT_EQ(std::tie(box->l, box->t, box->r, box->b), std::make_tuple(5, 4, 5, 4));
  auto args = readFile(dir / "args", 4096);
  ASSERT_TRUE(args);
  EXPECT_NE(args->find("gfxcapture=hwnd=4242:capture_cursor=0:capture_border=0\n"), std::string::npos);
}

TEST_F(MeasureOpaque, AGrabThatHangsIsKilled) {
  auto grab = script("exec sleep 60");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(measureOpaque(grab, 1, std::chrono::milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

TEST_F(MeasureOpaque, AGrabThatNeverStopsWritingIsReadOnlyAsFarAsNeeded) {
  std::string pic = makeBmp(40, 40, false, 3, 3, 3, 3);
  uint32_t huge = 0xffffffffu;
  std::memcpy(pic.data() + 2, &huge, 4);
  ASSERT_TRUE(writeFilePrivate(dir / "pic.bmp", pic));
  auto grab = script("cat '" + (dir / "pic.bmp").string() + "'; exec cat /dev/zero");
  auto box = measureOpaque(grab, 1, std::chrono::seconds(20));
  ASSERT_TRUE(box);
  EXPECT_EQ(box->l, 3);
}

TEST_F(MeasureOpaque, AGrabThatWritesNothingUsefulFails) {
  EXPECT_FALSE(measureOpaque(script("echo not a picture"), 1));
  EXPECT_FALSE(measureOpaque((dir / "missing").string(), 1));
}

}  // namespace
}  // namespace kv
