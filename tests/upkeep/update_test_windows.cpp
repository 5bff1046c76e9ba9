// Updates on Windows (Wine): PE files the system ships, a file held open
// against the swap, and a new agent that is really started and ended.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/readonly.h"
#include "base/selfexe.h"
#include "base/text.h"
#include "base/winutil.h"
#include "tests/support/instant_clock.h"
#include "tests/upkeep/update_rig.h"
#include "tests/upkeep/upkeep_rig.h"
#include "upkeep/updater.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::readText;

std::optional<uint16_t> machineOfFile(const fs::path& p) {
  auto f = readOnlyFile::open(p);
  if (!f) return std::nullopt;
  return peMachine([&](uint64_t at, char* buf, size_t n) { return (*f)->readAt(at, buf, n); }, (*f)->size());
}

fs::path systemFolder(bool wow64) {
  wchar_t buf[MAX_PATH];
  UINT n = wow64 ? ::GetSystemWow64DirectoryW(buf, MAX_PATH) : ::GetSystemDirectoryW(buf, MAX_PATH);
  return n ? fs::path(std::wstring(buf, n)) : fs::path();
}

TEST(UpdateWindows, ReadsTheMachineOfRealPrograms) {
  fs::path self = selfExecutable();
  EXPECT_EQ(machineOfFile(self), std::optional<uint16_t>(machineX64));
  if (fs::path agent = self.parent_path() / "Kelvara.exe"; fs::exists(agent)) {
    EXPECT_EQ(machineOfFile(agent), std::optional<uint16_t>(machineX64));
  }
  fs::path wow = systemFolder(true);
  if (wow.empty() || !fs::exists(wow / "notepad.exe")) GTEST_SKIP() << "no 32-bit programs here";
  EXPECT_EQ(machineOfFile(wow / "notepad.exe"), std::optional<uint16_t>(0x14c));
}

struct windowsRunner final : runnerSystem {
  test::tempFolder settings, program;
  fs::path exe = program.path / "Kelvara.exe";
  fs::path dir = program.path / ".tesmora-update-7";
  fs::path next = dir / "Tesmora.next.exe";
  fs::path backup = dir / "Tesmora.previous.exe";
  fs::path planFile = dir / "plan.json";
  kv::testing::instantClock clock;
  runnerEnv env = runnerEnvIn(settings.path);
  // The system's renames; the agents it starts and asks are the test's.
  std::unique_ptr<runnerSystem> real = systemRunner();
  std::function<result<std::unique_ptr<detachedChild>>(const detachedSpec&)> startKeptBy;
  std::function<result<std::string>(const std::string&, std::chrono::milliseconds)> getBy;
  std::vector<std::string> started;
  std::string oldBytes, newBytes;

  windowsRunner() {
    oldBytes = readText(systemFolder(false) / "notepad.exe");
    newBytes = oldBytes + std::string("\0new", 4);  // still a program: the overlay is not read
    test::writeBytes(exe, oldBytes);
    test::writeBytes(next, newBytes);
    test::writeBytes(planFile,
                     planJSON({{{pathUtf8(next), pathUtf8(exe), pathUtf8(backup)}}, pathUtf8(exe), "1.5.0", 47899}));
  }
  bool alreadyRunning(uint16_t) override { return false; }
  moveOutcome move(const fs::path& from, const fs::path& to) override { return real->move(from, to); }
  result<std::unique_ptr<detachedChild>> startKept(const detachedSpec& s) override {
    return startKeptBy ? startKeptBy(s) : real->startKept(s);
  }
  result<void> start(const detachedSpec& s) override {
    started.push_back(s.exe + (s.args.empty() ? "" : " " + s.args[0]));
    return {};
  }
  result<std::string> get(const std::string& url, std::chrono::milliseconds limit) override {
    return getBy ? getBy(url, limit) : real->get(url, limit);
  }
  void run() { finishUpdate(planFile, *this, clock, env); }
};

TEST(UpdateWindows, AHeldHandleDrivesTheRetriesAndTheSwapLeavesTheNewBytes) {
  windowsRunner r;
  uniqueHandle held(::CreateFileW(r.exe.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held);
  int sleeps = 0;
  r.clock.onSleep = [&] {
    if (++sleeps == 3) held.reset();
  };
  bool killed = false;
  r.startKeptBy = [&](const detachedSpec& s) -> result<std::unique_ptr<detachedChild>> {
    EXPECT_EQ(s.exe, pathUtf8(r.exe));
    struct child final : detachedChild {
      bool* k;
      explicit child(bool* kk) : k(kk) {}
      int pid() const override { return 1; }
      bool wait(std::chrono::milliseconds) override { return true; }
      void kill() override { *k = true; }
    };
    return std::unique_ptr<detachedChild>(new child(&killed));
  };
  r.getBy = [](const std::string&, std::chrono::milliseconds) -> result<std::string> {
    return std::string(R"({"version":"1.5.0"})");
  };
  r.run();
  held.reset();
  EXPECT_GE(sleeps, 3);
  EXPECT_EQ(readText(r.exe), r.newBytes);
  EXPECT_EQ(readText(r.backup), r.oldBytes);
  EXPECT_FALSE(killed);
  ASSERT_EQ(r.started.size(), 1u);
  EXPECT_EQ(r.started[0], pathUtf8(r.exe) + " --ui");
}

TEST(UpdateWindows, ANewAgentReportingAnotherVersionIsEndedAndTheOldBytesReturn) {
  windowsRunner r;
  r.getBy = [](const std::string&, std::chrono::milliseconds) -> result<std::string> {
    return std::string(R"({"version":"1.4.89"})");
  };
  // The new program really starts, and the runner ends it through its handle.
  int startedPid = 0;
  r.startKeptBy = [&](const detachedSpec& s) -> result<std::unique_ptr<detachedChild>> {
    auto c = startDetachedKept(s);
    if (c) startedPid = (*c)->pid();
    return c;
  };
  r.run();
  EXPECT_NE(startedPid, 0);
  if (uniqueHandle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(startedPid))); h) {
    EXPECT_EQ(::WaitForSingleObject(h.get(), 0), WAIT_OBJECT_0) << "the new program still runs";
  }
  EXPECT_EQ(readText(r.exe), r.oldBytes);
  // The ended program goes back to its plan folder, as it came.
  EXPECT_EQ(readText(r.next), r.newBytes);
  EXPECT_FALSE(fs::exists(r.backup));
  ASSERT_EQ(r.started.size(), 1u);
  EXPECT_EQ(r.started[0], pathUtf8(r.exe) + " --background");
  EXPECT_NE(readText(r.env.logPath).find("new agent did not report the expected version"), std::string::npos);
}

}  // namespace
}  // namespace kv
