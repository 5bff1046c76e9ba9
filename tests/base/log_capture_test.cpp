#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/log.h"
#include "base/scope.h"

namespace kv {
namespace {

TEST(LogCapture, KeepsTheChosenLinesUntilItStops) {
  std::vector<std::string> seen;
  test::logCapture caught(test::logCapture::startingWith("cap: "), [&](std::string_view l) { seen.emplace_back(l); });
  logLine("cap: one\n");
  logLine("other: cap: two");
  logf("cap: %d", 3);
  const std::vector<std::string> want{"cap: one", "cap: 3"};
  EXPECT_EQ(caught.lines(), want);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(caught.count("cap: "), 2u);
  EXPECT_TRUE(caught.has("3"));
  EXPECT_FALSE(caught.has("two"));
  EXPECT_EQ(caught.stop(), want);
  logLine("cap: after");
  EXPECT_EQ(caught.stop(), want);
  EXPECT_EQ(seen, want);
}

// A capture ending while another thread logs: the late line reaches neither
// the capture's memory nor what its callback holds (ASan sees a stray write).
TEST(LogCapture, EndsSafelyWhileAnotherThreadLogs) {
  // The writer's lines go to a file of the test's own, not to stderr.
  const auto file =
      std::filesystem::temp_directory_path() /
      ("kelvara-logcapture-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  ASSERT_TRUE(logOpenFile(file));
  scopeExit closeLog([&] {
    logCloseFile();
    logToStderr(true);
    std::error_code ec;
    std::filesystem::remove(file, ec);
  });
  std::atomic<bool> done{false};
  std::jthread writer([&] {
    while (!done) logLine("cap: from the writer");
  });
  for (int i = 0; i < 1000; i++) {
    auto hits = std::make_unique<int>(0);
    // A callback that takes a while, so the writer is often inside it when the capture ends.
    test::logCapture caught({}, [p = static_cast<volatile int*>(hits.get())](std::string_view) {
      for (int k = 0; k < 1000; k++) *p = *p + 1;
    });
    logLine("cap: from the test");
    EXPECT_GE(caught.count("cap: "), 1u);
    caught.stop();
    hits.reset();
  }
  done = true;
}

}  // namespace
}  // namespace kv
