#include "upkeep/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/app.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_mac.h"

namespace kv {
namespace {

TEST(Memory, PagingFilesFixed) {
  struct {
    const char* name;
    std::vector<std::string> entries;
    bool fixed;
  } cases[] = {
      {"nothing", {}, false},
      {"Windows places and sizes it, whatever follows", {"?:\\pagefile.sys", "C:\\pagefile.sys 1024 2048"}, false},
      {"system-managed size", {"C:\\pagefile.sys 0 0"}, false},
      {"fixed size", {"C:\\pagefile.sys 1024 2048"}, true},
      {"a path with a blank, system-managed", {"D:\\Page Files\\pagefile.sys 0 0"}, false},
      {"a path with a blank, fixed", {"D:\\Page Files\\pagefile.sys 4096 4096"}, true},
      {"an empty entry is skipped", {"", "   ", "C:\\pagefile.sys 16 16"}, true},
      {"a path alone", {"C:\\pagefile.sys"}, false},
      {"one size only", {"C:\\pagefile.sys 0 2048"}, true},
      {"a later fixed one counts", {"C:\\pagefile.sys 0 0", "E:\\pagefile.sys 512 512"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(pagingFilesFixed(c.entries), c.fixed) << c.name;
}

TEST(Memory, Verdicts) {
  const std::string fixedText =
      " of memory left for video. Windows’ virtual memory is set to a fixed size; let Windows manage it so the "
      "picture stays sharp while big programs run (restart the PC afterwards).";
  const std::string closeText =
      " of memory left for video. Close programs you don’t need for a sharper, smoother picture.";
  struct {
    std::optional<int64_t> mb;
    bool fixed;
    memoryVerdict want;
  } cases[] = {
      {4095, true, {false, "Only 4.0 GB" + fixedText, "memory"}},
      {4096, true, {true, "4.0 GB of memory free for video", ""}},
      {1000, true, {false, "Only 1.0 GB" + fixedText, "memory"}},
      {1535, false, {false, "Only 1.5 GB" + closeText, ""}},
      {1536, false, {true, "1.5 GB of memory free for video", ""}},
      {4095, false, {true, "4.0 GB of memory free for video", ""}},
      // A row that could not measure never reads ok.
      {std::nullopt, true, {false, "Couldn’t measure free memory", ""}},
      {std::nullopt, false, {false, "Couldn’t measure free memory", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(memoryVerdictFor(c.mb, c.fixed), c.want) << c.mb.value_or(-1) << " " << c.fixed;
  EXPECT_EQ(dumpJSON(memoryReportJSON(memoryVerdictFor(4095, true))).find("\"fix\":\"memory\"") != std::string::npos,
            true);
  EXPECT_EQ(dumpJSON(memoryReportJSON(memoryVerdictFor(1536, false))),
            "{\"ok\":true,\"detail\":\"1.5 GB of memory free for video\"}");
}

TEST(Memory, CommitFreeIsMeasured) {
  auto m = measureCommitFreeMB();
  ASSERT_TRUE(m.has_value());
  EXPECT_GT(*m, 0);
  EXPECT_LT(*m, commitUnknownMB);
  EXPECT_GT(commitFreeMB(), 0);
}

// An elevated runner that holds each run until the test lets it go.
class heldElevation final : public elevation {
 public:
  result<void> runElevated(const std::string& b) override { return runElevatedNow(b); }
  result<void> runElevatedNow(const std::string& body) override {
    std::unique_lock lk(mu);
    bodies.push_back(body);
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
    if (refuse) return fail("Administrator permission was not granted");
    return {};
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> bodies;
  bool released = false;
  bool refuse = false;
};

TEST(Memory, FixRunsTheThreeLinesOnePromptAtATime) {
  auto runner = std::make_shared<heldElevation>();
  memoryFixer fixer(runner);
  result<void> first = fail("not run");
  std::thread t([&] { first = fixer.fixVirtualMemory(); });
  {
    std::unique_lock lk(runner->mu);
    runner->cv.wait(lk, [&] { return runner->bodies.size() == 1; });
  }
  EXPECT_TRUE(fixer.busy());
  EXPECT_EQ(fixer.fixVirtualMemory().error().msg,
            "Windows is already asking for permission on the PC. Approve it, then restart the PC.");
  {
    std::lock_guard lk(runner->mu);
    runner->released = true;
    runner->refuse = true;
    runner->cv.notify_all();
  }
  t.join();
  EXPECT_EQ(first.error().msg, "Administrator permission was not granted");
  EXPECT_FALSE(fixer.busy());
  EXPECT_EQ(runner->bodies, (std::vector<std::string>{
                                "Step 'virtual memory'\n"
                                "$cs = Get-CimInstance Win32_ComputerSystem\n"
                                "Set-CimInstance -InputObject $cs -Property @{AutomaticManagedPagefile = $true}\n"}));
  runner->refuse = false;
  EXPECT_TRUE(fixer.fixVirtualMemory());
}

// The Mac asks for the verdict and the fix; a second ask while the first
// prompt is open only says so, and starts no second prompt.
TEST(Memory, TheMacsKinds) {
  auto runner = std::make_shared<heldElevation>();
  auto fixer = std::make_shared<memoryFixer>(runner);
  peerServices h;
  h.upkeep = std::make_shared<upkeepPeerService>(runner, fixer, [] { return memoryVerdictFor(4095, true); });
  test::fakeMac mac;
  test::runningAgent pc(systemClock(), &mac, h);
  auto health = mac.msg(pc.port(), "memoryHealth", "{}");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(parseJSON(health->body).value_or(json()), memoryReportJSON(memoryVerdictFor(4095, true)));

  auto first = mac.msg(pc.port(), "memoryFix", "{}");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body,
            "{\"message\":\"Windows is asking for permission on the PC. Approve it, then restart the PC.\"}\n");
  {
    std::unique_lock lk(runner->mu);
    ASSERT_TRUE(runner->cv.wait_for(lk, std::chrono::seconds(10), [&] { return runner->bodies.size() == 1; }));
  }
  auto second = mac.msg(pc.port(), "memoryFix", "{}");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body,
            "{\"message\":\"Windows is already asking for permission on the PC. Approve it, then restart the "
            "PC.\"}\n");
  {
    std::lock_guard lk(runner->mu);
    runner->released = true;
    runner->cv.notify_all();
  }
  EXPECT_TRUE(test::eventually([&] { return !fixer->busy(); }));
  std::lock_guard lk(runner->mu);
  EXPECT_EQ(runner->bodies.size(), 1u);
}

}  // namespace
}  // namespace kv
