// Refused window actions in the log: each cause once, however often the
// rules try again.
#include "appwindows/actionlog.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace kv {
namespace {

TEST(ActionLog, EachCauseIsLoggedOnce) {
  std::mutex mu;
  std::vector<std::string> lines;
  logToStderr(false);
  logAddTap([&](std::string_view line) {
    std::lock_guard lk(mu);
    if (line.find("app: ") == 0) lines.emplace_back(line);
  });
  const result<void> gone = fail("SetWindowPos: Invalid window handle."),
                     denied = fail("SetWindowPos: Access is denied.");
  for (int i = 0; i < 3; i++) {
    logActionFailure("test place", 0x1a2b, gone);
    logActionFailure("test place", 0x3c4d, gone);  // another window, the same cause
    logActionFailure("test place", 0x1a2b, {});
  }
  logActionFailure("test place", 0x1a2b, denied);
  logActionFailure("test raise", 0x1a2b, gone);
  logClearTaps();
  EXPECT_EQ(lines, (std::vector<std::string>{"app: test place 1a2b: SetWindowPos: Invalid window handle.",
                                             "app: test place 1a2b: SetWindowPos: Access is denied.",
                                             "app: test raise 1a2b: SetWindowPos: Invalid window handle."}));
}

}  // namespace
}  // namespace kv
