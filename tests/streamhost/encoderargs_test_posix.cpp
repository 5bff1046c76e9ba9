// Debian's ffmpeg takes the x264 list as it is, with a test source in place
// of the capture and no hardware download step.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/process.h"
#include "streamhost/encoderargs.h"

namespace kv {
namespace {

TEST(EncoderArgsFFmpeg, TheX264ListEncodesToFLV) {
  const std::string ffmpeg = "/usr/bin/ffmpeg";
  if (!std::filesystem::exists(ffmpeg)) GTEST_SKIP() << "no ffmpeg";
  for (bool window : {false, true}) {
    SCOPED_TRACE(window ? "window mode" : "desktop");
    auto a = encoderArgsFor("x264", "testsrc2=size=320x240:rate=30,format=bgra", 2000, 30, window, false, 2000);
    auto f = std::find(a.begin(), a.end(), "-filter_complex");
    ASSERT_NE(f, a.end());
    std::string& filter = *(f + 1);
    auto cut = filter.find(",hwdownload,format=bgra");
    ASSERT_NE(cut, std::string::npos);
    filter.erase(cut, std::string(",hwdownload,format=bgra").size());
    a.insert(a.end() - 1, {"-frames:v", "10"});
    processSpec s;
    s.exe = ffmpeg;
    s.args = a;
    auto out = runProcess(s, std::chrono::seconds(60));
    ASSERT_TRUE(out) << out.error().msg;
    EXPECT_EQ(out->exitCode, 0) << out->err;
    EXPECT_TRUE(out->out.starts_with("FLV")) << out->err;
  }
}

}  // namespace
}  // namespace kv
