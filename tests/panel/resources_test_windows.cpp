#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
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
  EXPECT_GT(m->totalThreads().value_or(0), 0);
  bool self = false;
  auto procs = m->processes();
  ASSERT_TRUE(procs) << procs.error().msg;
  for (auto& p : *procs)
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
  auto first = counters->collect();
  EXPECT_FALSE(first && *first);  // the first use only primes the query
  (void)counters->collect();
}

TEST(ResourcesWindows, AFailedSystemStepIsNamed) {
  auto m = systemMetrics();
  auto closer = systemAppCloser();
  auto counters = systemGPUCounters("\\Processor(*)\\No Such Counter");
  HWND gone = ::CreateWindowExW(0, L"STATIC", L"gone", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(gone, nullptr);
  ::DestroyWindow(gone);
  struct failure {
    const char* what;
    std::function<result<void>()> step;
    const char* named;
  };
  auto asVoid = [](auto r) -> result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  const failure cases[] = {
      {"a drive that is not there", [&] { return asVoid(m->usage("Q:\\no\\such\\folder\\")); },
       "GetDiskFreeSpaceEx Q:\\no\\such\\folder\\: "},
      {"a counter this PC does not have", [&] { return asVoid(counters->collect()); },
       "PdhAddEnglishCounter \\Processor(*)\\No Such Counter (0x"},
      {"a window that is gone",
       [&] { return closer->postClose(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(gone))); },
       "PostMessage WM_CLOSE: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.step();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().msg.starts_with(c.named)) << r.error().msg;
  }
}
