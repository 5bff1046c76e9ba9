// The encoder process's error output, with this test program standing in for
// an ffmpeg that says the most after its picture stream has ended.
#include "streamhost/encoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/selfexe.h"
#include "tests/core/testutil.h"

namespace kv {
namespace {

constexpr const char* childVar = "KELVARA_TEST_NOISY_ENCODER";
constexpr const char* lastWords = "Conversion failed!";

// As the child: an FLV head, the end of standard output, then far more error
// text than a pipe holds, and last of all the words the log must show.
[[maybe_unused]] const bool noisyEncoder = [] {
  if (!std::getenv(childVar)) return false;
  std::fwrite("FLV\x01\x01\x00\x00\x00\x09\x00\x00\x00\x00", 1, 13, stdout);
  std::fclose(stdout);
  std::string noise(1024, 'n');
  noise.back() = '\n';
  for (int i = 0; i < 512; i++) std::fwrite(noise.data(), 1, noise.size(), stderr);
  std::fputs(lastWords, stderr);
  std::fflush(stderr);
  std::_Exit(1);
}();

TEST(EncoderProcess, ErrorOutputIsReadToItsEndAfterThePictureStreamEnds) {
  auto enc = [] {
    testing::envGuard g{{childVar, "1"}};
    return encoderProcess::start(selfExecutable().string(), {}, 1 << 20);
  }();
  ASSERT_TRUE(enc) << enc.error().msg;
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = (*enc)->read(buf, sizeof buf);
    if (!r) break;
    out.append(buf, *r);
  }
  EXPECT_EQ(out.size(), 13u);
  std::string err = (*enc)->errorHead();
  // Windows writes each line end as two bytes.
  EXPECT_GE(err.size(), 512u * 1024 + std::string(lastWords).size());
  EXPECT_TRUE(err.ends_with(lastWords));
  (*enc)->stop();
}

}  // namespace
}  // namespace kv
