#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "base/process.h"
#include "panel/resources.h"
#include "tests/support/eventually.h"

using namespace kv;
using namespace std::chrono_literals;

TEST(ResourcesWindows, SystemSourceReadsTheMachine) {
  auto m = systemMetrics();
  m->cpuPercent(false);
  EXPECT_GE(m->logicalCount(), 1);
  EXPECT_TRUE(m->memory());
  EXPECT_TRUE(m->usage(m->systemDrivePath()));
  EXPECT_GT(m->totalThreads(), 0);
  bool self = false;
  for (auto& p : m->processes())
    if (p.pid == static_cast<int32_t>(::GetCurrentProcessId())) {
      self = true;
      EXPECT_GT(p.createMs, 0);
      EXPECT_GT(p.rss, 0u);
    }
  EXPECT_TRUE(self);
}

TEST(ResourcesWindows, ClosingAnAppAsksItsWindowToClose) {
  processSpec spec;
  spec.exe = system32Path("notepad.exe");
  spec.hidden = false;
  spec.captureOutput = false;
  auto child = startProcess(spec);
  if (!child) GTEST_SKIP() << "no notepad here: " << child.error().msg;
  auto closer = systemAppCloser();
  int32_t pid = child->pid();
  // Wait for its window to show.
  bool shown = test::eventually(
      [&] {
        for (auto& w : closer->windows())
          if (w.pid == pid && canCloseWindow(w, closer->selfPid())) return true;
        return false;
      },
      [] { std::this_thread::sleep_for(50ms); });
  if (!shown) GTEST_SKIP() << "notepad showed no window";
  auto birth = closer->creationMs(pid);
  ASSERT_TRUE(birth);
  EXPECT_EQ(closeDeviceApplication(*closer, std::to_string(pid), std::to_string(*birth + 1)).error().msg,
            "The app changed. Refresh the list");
  ASSERT_TRUE(closeDeviceApplication(*closer, std::to_string(pid), std::to_string(*birth)));
  EXPECT_TRUE(child->wait(10s).has_value());
  EXPECT_EQ(closeDeviceApplication(*closer, std::to_string(pid), std::to_string(*birth)).error().msg,
            "The app is no longer open");
}

TEST(ResourcesWindows, SpeakerAndGPUCountersAnswerOrFailCleanly) {
  // Wine may have no audio device and has no GPU engine counters; both
  // must say so instead of failing the sample.
  auto a = controlDeviceAudio("", systemSpeaker());
  if (a) {
    EXPECT_GE(a->Volume, 0);
    EXPECT_LE(a->Volume, 100);
  }
  auto counters = systemGPUCounters();
  EXPECT_FALSE(counters->collect());  // the first use only primes the query
  (void)counters->collect();
}
