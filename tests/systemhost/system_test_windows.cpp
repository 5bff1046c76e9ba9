// The system's own answers under Windows: the input desktop's name and the
// elevation of our own, unelevated, process.
#include <windows.h>

#include <gtest/gtest.h>

#include "systemhost/sysplatform.h"

namespace kv {
namespace {

TEST(SystemDesktop, TheInputDesktopHasAName) {
  std::string name = inputDesktopName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(systemHostDesktop()->inputDesktopName(), name);
}

TEST(SystemElevation, AProcessThatIsGoneCountsAsElevated) {
  auto f = systemElevationFacts();
  // An id no process has (ids are multiples of 4): it cannot be opened.
  EXPECT_TRUE(f->processElevatedNow(0xFFFFFFF1u));
  HWND none = nullptr;
  EXPECT_EQ(f->rootWindow(reinterpret_cast<uint64_t>(none)), 0u);
}

TEST(SystemKill, OurOwnProcessIsNoConsoleSessionTarget) {
  auto d = systemHostDesktop();
  auto t = d->openForKill(::GetCurrentProcessId());
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->imagePath().empty());
  EXPECT_FALSE(t->userSid().empty());
}

}  // namespace
}  // namespace kv
