// Refused window actions in the log: each cause once, however often the
// rules try again.
#include "appwindows/actionlog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "tests/support/log_capture.h"

namespace kv {
namespace {

TEST(ActionLog, EachCauseIsLoggedOnce) {
  logToStderr(false);
  test::logCapture caught{test::logCapture::startingWith("app: ")};
  const result<void> gone = fail("SetWindowPos: Invalid window handle."),
                     denied = fail("SetWindowPos: Access is denied.");
  for (int i = 0; i < 3; i++) {
    logActionFailure("test place", 0x1a2b, gone);
    logActionFailure("test place", 0x3c4d, gone);  // another window, the same cause
    logActionFailure("test place", 0x1a2b, {});
  }
  logActionFailure("test place", 0x1a2b, denied);
  logActionFailure("test raise", 0x1a2b, gone);
  EXPECT_EQ(caught.stop(), (std::vector<std::string>{"app: test place 1a2b: SetWindowPos: Invalid window handle.",
                                                     "app: test place 1a2b: SetWindowPos: Access is denied.",
                                                     "app: test raise 1a2b: SetWindowPos: Invalid window handle."}));
}

}  // namespace
}  // namespace kv
