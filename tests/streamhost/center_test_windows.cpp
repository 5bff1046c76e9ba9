// Pressing the overflow button on a desktop that has no such taskbar.
#include <gtest/gtest.h>

#include "streamhost/center.h"

namespace kv {
namespace {

TEST(TrayOverflow, NoButtonToPressIsFalseWithinItsTimeLimit) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(invokeTrayOverflow(0x12345));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // killed after 2 s, not hung
}

}  // namespace
}  // namespace kv
