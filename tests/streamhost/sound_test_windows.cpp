// The system's sound capture as this machine offers it.
#include <windows.h>

#include <gtest/gtest.h>

#include "streamhost/sound.h"

namespace kv {
namespace {

TEST(SystemSound, WholePCCaptureStartsOrSaysWhichStepFailed) {
  auto own = systemSound();
  auto& sys = *own;
  ASSERT_TRUE(sys.present());
  mixFormat f;
  auto cap = sys.wholePC(f);
  if (cap) {
    EXPECT_TRUE(mixFormatUsable(f));
    for (int i = 0; i < 20; i++) {
      auto p = (*cap)->next();
      ASSERT_TRUE(p) << p.error().msg;
      if (*p) {
        EXPECT_EQ((*p)->data.size() % size_t(f.block), 0u);
      }
      Sleep(5);
    }
  } else {
    // A machine without an output device (a test machine) fails in a named step.
    EXPECT_TRUE(cap.error().msg.starts_with("no output device (0x") || cap.error().msg.starts_with("activate (0x") ||
                cap.error().msg.starts_with("initialize (0x"))
        << cap.error().msg;
  }
}

TEST(SystemSound, ProcessesIncludeThisOneInLowerCase) {
  bool found = false;
  for (const auto& p : systemSound()->processes()) {
    if (p.pid == GetCurrentProcessId()) {
      found = true;
      EXPECT_EQ(p.exe, "streamhost_tests.exe");
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace kv
