// The watchdog: its decision when the agent ends, and its loop over a fake
// agent with the real marker files and the real display code on a fake
// desktop.
#include <gtest/gtest.h>

#include <deque>

#include "base/files.h"
#include "tests/support/log_capture.h"
#include "systemhost/display.h"
#include "systemhost/recovery.h"
#include "tests/systemhost/displayfixture.h"

namespace kv {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using screen = watchdogPlan::screen;

TEST(WatchdogExit, TheDecisionTable) {
  struct row {
    const char* what;
    watchdogFacts facts;
    watchdogPlan plan;
  };
  const std::vector<row> rows = {
      {"exit 0 on the virtual display: restored, nothing else",
       {.displayChanged = true, .exitCode = 0, .crashAge = std::nullopt, .uptime = minutes(5)},
       {.display = screen::restore}},
      {"a crash after 20 s without a switch: only a restart",
       {.displayChanged = false, .exitCode = 0xC0000005, .crashAge = std::nullopt, .uptime = seconds(20)},
       {.restart = true}},
      {"a first crash on the virtual display: restored, monitors on, dated",
       {.displayChanged = true, .exitCode = 2, .crashAge = std::nullopt, .uptime = seconds(20)},
       {.display = screen::restoreAndWake, .writeCrashMarker = true, .restart = true}},
      {"a second crash 5 minutes after the first: the PC's own screen for good",
       {.displayChanged = true, .exitCode = 2, .crashAge = minutes(5), .uptime = seconds(20)},
       {.display = screen::recover, .writeCrashMarker = true, .restart = true}},
      {"a second crash 11 minutes after the first: only restored",
       {.displayChanged = true, .exitCode = 2, .crashAge = minutes(11), .uptime = seconds(20)},
       {.display = screen::restoreAndWake, .writeCrashMarker = true, .restart = true}},
      {"a failure within 15 s is not restarted",
       {.displayChanged = false, .exitCode = 1, .crashAge = std::nullopt, .uptime = seconds(15)},
       {}},
      {"below the restart cap",
       {.exitCode = 1, .uptime = seconds(16), .recentRestarts = restartCap - 1},
       {.restart = true}},
      {"at the restart cap: held back",
       {.exitCode = 1, .uptime = seconds(16), .recentRestarts = restartCap},
       {.restartCapped = true}},
  };
  for (const auto& r : rows) EXPECT_EQ(watchdogExit(r.facts), r.plan) << r.what;
}

TEST(WatchdogRestarts, OnlyRecentEntriesCount) {
  const long long now = 1'800'000'000;
  const std::string text = std::to_string(now - 700) + "\n" + std::to_string(now - 300) + "\nrubbish\n" +
                           std::to_string(now - 10) + "x\n" + std::to_string(now + 3600) + "\n" +
                           std::to_string(now - 5) + "\n";
  EXPECT_EQ(recentRestarts(text, now), 2);
  EXPECT_EQ(noteRestart(text, now),
            std::to_string(now - 300) + "\n" + std::to_string(now - 5) + "\n" + std::to_string(now) + "\n");
  EXPECT_EQ(recentRestarts("", now), 0);
}

// A system whose agent is shared as handle 420 and adopted as scripted.
class sharedAgent final : public watchdogSystem {
 public:
  std::string shareFails;  // shareSelf's error when not empty
  std::vector<long long> unshared;
  std::unique_ptr<watchedAgent> next;
  long long opened = 0, openedHandle = 0;
  result<long long> shareSelf() override {
    if (!shareFails.empty()) return fail(shareFails);
    return 420;
  }
  void unshare(long long h) override { unshared.push_back(h); }
  std::unique_ptr<watchedAgent> adopt(long long pid, long long handle) override {
    opened = pid;
    openedHandle = handle;
    return std::move(next);
  }
};

TEST(DisplayWatchdog, StartsItselfHiddenHandingOnTheAgentsHandleAlone) {
  test::logCapture caught(test::logCapture::startingWith("display:"));
  sharedAgent sys;
  detachedSpec seen;
  std::string startFails;
  auto start = [&](const detachedSpec& s) -> result<void> {
    seen = s;
    if (!startFails.empty()) return fail(startFails);
    return {};
  };
  startDisplayWatchdog("C:\\Kelvara\\Kelvara.exe", 4242, sys, start);
  EXPECT_EQ(seen.exe, std::filesystem::path("C:\\Kelvara\\Kelvara.exe").string());
  EXPECT_EQ(seen.args, (std::vector<std::string>{"--display-watchdog", "4242:420"}));
  EXPECT_EQ(seen.inherit, (std::vector<long long>{420}));
  EXPECT_TRUE(seen.hidden);
  // The agent's copy of the handle is closed once the child has its own,
  // whether or not it started.
  startFails = "CreateProcess: Access is denied.";
  startDisplayWatchdog("C:\\Kelvara\\Kelvara.exe", 4242, sys, start);
  EXPECT_EQ(sys.unshared, (std::vector<long long>{420, 420}));
  // Without a handle to hand on nothing is started.
  sys.shareFails = "DuplicateHandle: Access is denied.";
  seen = {};
  startDisplayWatchdog("C:\\Kelvara\\Kelvara.exe", 4242, sys, start);
  EXPECT_TRUE(seen.exe.empty());
  EXPECT_EQ(sys.unshared.size(), 2u);
  EXPECT_EQ(caught.lines(), (std::vector<std::string>{
                                "display: recovery helper could not start: CreateProcess: Access is denied.",
                                "display: recovery helper could not start: DuplicateHandle: Access is denied."}));
}

// An agent that runs for a number of waits, with shortcut presses among
// them, and then ends with its code.
class scriptedAgent final : public watchedAgent {
 public:
  std::deque<int> presses;  // per wait; the agent ends when they run out
  uint32_t code = 0;
  bool shortcutFree = true;
  bool failWait = false;
  std::vector<std::string>* events = nullptr;

  result<void> registerShortcut() override {
    if (!shortcutFree) return fail("RegisterHotKey: Hot key is already registered.");
    return {};
  }
  void unregisterShortcut() override { events->push_back("unregister"); }
  waitResult wait(std::chrono::milliseconds) override {
    if (failWait) return waitResult::failed;
    if (presses.empty()) return waitResult::ended;
    pending_ = presses.front();
    presses.pop_front();
    return waitResult::idle;
  }
  int takeShortcutPresses() override { return std::exchange(pending_, 0); }
  uint32_t exitCode() override { return code; }

 private:
  int pending_ = 0;
};

class Watchdog : public displayFolder {
 protected:
  Watchdog() {
    sys->find("\\\\.\\DISPLAY9")->attached = true;  // a stream had it alone
    sys->find("\\\\.\\DISPLAY1")->attached = false;
  }
  // One run of the watchdog over an agent that ends with code after the
  // given presses and uptime.
  void run(uint32_t code, std::deque<int> presses, std::chrono::seconds uptime) {
    auto agent = std::make_unique<scriptedAgent>();
    agent->code = code;
    agent->presses = std::move(presses);
    agent->events = &sys->events;
    agents->next = std::move(agent);
    steppedClock clock(uptime);
    watchdogDeps d{.clock = clock};
    d.sys = agents;
    d.hooks = hooks;
    d.dir = dir;
    runDisplayWatchdog(77, 420, d);
  }
  std::shared_ptr<fakeDisplays> sys = fakeDisplays::onePC();
  displayControl display{{.sys = sys, .dir = dir}};
  std::shared_ptr<sharedAgent> agents = std::make_shared<sharedAgent>();
  std::shared_ptr<displayWatchdogHooks> hooks = std::make_shared<displayWatchdogHooks>(display);
  std::atomic<int>& restarts = hooks->restarts;
  std::string& restartFails = hooks->restartFails;  // the start's error when not empty
};

TEST_F(Watchdog, TheShortcutRecoversAndTheEndRestores) {
  display.markDisplayChanged();
  run(0, {0, 1, 0}, seconds(100));
  EXPECT_EQ(agents->opened, 77);
  EXPECT_EQ(agents->openedHandle, 420);
  EXPECT_TRUE(has("local-display"));
  EXPECT_TRUE(preferLocalDisplay(dir, false));
  EXPECT_FALSE(has("display-changed"));
  EXPECT_FALSE(has("display-crash"));
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(logged(), (std::vector<std::string>{"display: recovery shortcut registered (Ctrl+Alt+Shift+F12)",
                                                "display: restored the PC's own screen at start-up",
                                                "display: recovery shortcut used"}));
  // The recovery's switch, the monitors, and the shortcut given back.
  EXPECT_EQ(sys->events, (std::vector<std::string>{"reload cursors", "switch /internal", "monitors on", "unregister"}));
  removeLocalDisplayMarker(dir);
  EXPECT_FALSE(preferLocalDisplay(dir, false));
  EXPECT_TRUE(preferLocalDisplay(dir, true));
}

TEST_F(Watchdog, TwoCrashesOnTheVirtualDisplayFiveMinutesApart) {
  display.markDisplayChanged();
  run(3, {}, seconds(20));
  EXPECT_TRUE(has("display-crash"));
  EXPECT_FALSE(has("local-display"));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(logged().back(), "display: agent restarted after exit 3");

  auto crash = dir / "display-crash";
  std::filesystem::last_write_time(crash, std::filesystem::file_time_type::clock::now() - minutes(5));
  sys->find("\\\\.\\DISPLAY9")->attached = true;
  sys->find("\\\\.\\DISPLAY1")->attached = false;
  display.markDisplayChanged();
  run(3, {}, seconds(20));
  EXPECT_TRUE(has("local-display"));
  EXPECT_GT(std::filesystem::last_write_time(crash), std::filesystem::file_time_type::clock::now() - minutes(1));
  EXPECT_EQ(restarts, 2);

  // From then on the virtual display is not used.
  sys->events.clear();
  struct markerChoice final : displayNeighbours {
    std::filesystem::path dir;
    explicit markerChoice(std::filesystem::path d) : dir(std::move(d)) {}
    bool preferLocal() override { return preferLocalDisplay(dir, false); }
    void restoreTaskbar() override {}
    void restoreTopmost() override {}
  };
  displayControl again({.sys = sys, .dir = dir, .around = std::make_shared<markerChoice>(dir)});
  ASSERT_TRUE(again.enterVirtualDisplay(1920, 1080, 60, {}));
  EXPECT_TRUE(sys->events.empty());
}

TEST_F(Watchdog, ARestartThatCannotStartIsLogged) {
  restartFails = "CreateProcess: Access is denied.";
  run(3, {}, seconds(20));
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(logged().back(), "display: agent not restarted after exit 3: CreateProcess: Access is denied.");
  // Not counted against the cap either.
  EXPECT_FALSE(has("agent-restarts"));
}

TEST_F(Watchdog, CrashesElevenMinutesApartOnlyRestore) {
  (void)writeFilePrivate(dir / "display-crash", "1");
  std::filesystem::last_write_time(dir / "display-crash", std::filesystem::file_time_type::clock::now() - minutes(11));
  display.markDisplayChanged();
  run(3, {}, seconds(20));
  EXPECT_FALSE(has("local-display"));
  EXPECT_FALSE(has("display-changed"));
  EXPECT_EQ(sys->events.back(), "monitors on");
  auto lines = logged();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "display: restored the PC's own screen after the agent exited (3)"),
            lines.end());
}

TEST_F(Watchdog, TheRestartCapHoldsAnAgentThatKeepsFailing) {
  for (int i = 0; i < restartCap + 1; i++) run(1, {}, seconds(30));
  EXPECT_EQ(restarts, restartCap);
  EXPECT_EQ(logged().back(),
            "display: agent not restarted after exit 1: it was restarted 3 times in the last 10 minutes");
  EXPECT_FALSE(has("display-crash"));  // the display was never switched
}

TEST_F(Watchdog, EndsSilentlyWithoutAnAgentAndWithoutRestoringOnAFailedWait) {
  watchdogDeps d{.clock = systemClock()};
  d.sys = agents;
  d.dir = dir;
  for (long long pid : {0LL, -4LL}) runDisplayWatchdog(pid, 420, d);
  EXPECT_EQ(agents->opened, 0);
  runDisplayWatchdog(5, 420, d);  // cannot be adopted
  EXPECT_EQ(agents->opened, 5);
  EXPECT_TRUE(logged().empty());

  display.markDisplayChanged();
  auto agent = std::make_unique<scriptedAgent>();
  agent->failWait = true;
  agent->shortcutFree = false;
  agent->events = &sys->events;
  agents->next = std::move(agent);
  d.hooks = hooks;
  sys->events.clear();
  runDisplayWatchdog(6, 420, d);
  EXPECT_TRUE(has("display-changed"));
  EXPECT_TRUE(sys->events.empty());
  auto lines = logged();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "display: recovery shortcut is already in use");
  EXPECT_EQ(lines[lines.size() - 2], "display: RegisterHotKey: Hot key is already registered.");
}

// A watchdog an older agent started with its id alone never opens that id,
// which may name another process by now: it says so in the agent's log and
// watches, restores and restarts nothing.
TEST_F(Watchdog, StartedWithAnIdAloneItWatchesNothing) {
  display.markDisplayChanged();
  agents->next = std::make_unique<scriptedAgent>();
  watchdogDeps d{.clock = systemClock()};
  d.sys = agents;
  d.hooks = hooks;
  d.dir = dir;
  runDisplayWatchdog(4242, 0, d);
  EXPECT_EQ(agents->opened, 0);
  EXPECT_EQ(restarts, 0);
  EXPECT_TRUE(has("display-changed"));
  EXPECT_EQ(logged(), (std::vector<std::string>{"display: recovery helper not watching process 4242: it was started "
                                                "without the agent's handle"}));
}

}  // namespace
}  // namespace kv
