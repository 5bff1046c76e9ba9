// The watchdog and the driver's pipe on the system itself: a helper child
// stands in for the agent and exits with a chosen code after a chosen time;
// the recovery shortcut is pressed with SendInput; a named-pipe server of
// the test reads the driver command.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/detached.h"
#include "base/process.h"
#include "base/scope.h"
#include "base/selfexe.h"
#include "base/text.h"
#include "base/winutil.h"
#include "systemhost/display.h"
#include "systemhost/recovery.h"
#include "tests/support/eventually.h"
#include "tests/systemhost/displayfixture.h"

namespace kv {
namespace {

using std::chrono::seconds;

// The helper child: this test program run with only this case and
// KV_AGENT_EXIT="code ms".
TEST(DISABLED_AgentStandIn, ExitsAsTold) {
  const char* v = std::getenv("KV_AGENT_EXIT");
  if (!v) return;
  unsigned code = 0, ms = 0;
  if (std::sscanf(v, "%u %u", &code, &ms) != 2) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  ::ExitProcess(code);
}

process standIn(unsigned code, unsigned ms) {
  processSpec s;
  s.exe = selfExecutable().string();
  s.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_AgentStandIn.ExitsAsTold"};
  s.captureOutput = false;
  s.extraEnv = {{"KV_AGENT_EXIT", std::to_string(code) + " " + std::to_string(ms)}};
  auto p = startProcess(s);
  EXPECT_TRUE(p) << (p ? "" : p.error().msg);
  return p ? std::move(*p) : process();
}

class WatchdogOnWindows : public displayFolder {
 protected:
  WatchdogOnWindows() {
    sys->find("\\\\.\\DISPLAY9")->attached = true;
    sys->find("\\\\.\\DISPLAY1")->attached = false;
  }
  watchdogDeps deps(Clock& clock) {
    watchdogDeps d{.clock = clock};
    d.sys = systemWatchdog();
    d.hooks = hooks;
    d.dir = dir;
    return d;
  }
  std::shared_ptr<fakeDisplays> sys = fakeDisplays::onePC();
  displayControl display{{.sys = sys, .dir = dir}};
  std::shared_ptr<displayWatchdogHooks> hooks = std::make_shared<displayWatchdogHooks>(display);
  std::atomic<int>& restarts = hooks->restarts;
};

// The stand-in's process handle as a watchdog inherits it: a copy of our
// own, the value the watchdog is given.
long long handleOf(const process& p) {
  uniqueHandle h(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(p.pid())));
  EXPECT_TRUE(h);
  return static_cast<long long>(reinterpret_cast<intptr_t>(h.release()));
}

TEST_F(WatchdogOnWindows, TheAgentsExitCodeDecidesTheRestartAndTheMarkers) {
  struct row {
    unsigned code, ms;
    seconds uptime;
    bool restarted, crashMarker;
  };
  const std::vector<row> rows = {
      {0, 200, seconds(30), false, false},  // a clean exit on the virtual display
      {3, 300, seconds(20), true, true},    // a crash after a while
      {5, 100, seconds(5), false, true},    // a crash right after the start
  };
  for (const auto& r : rows) {
    std::filesystem::remove(dir / "display-crash");
    sys->find("\\\\.\\DISPLAY9")->attached = true;
    sys->find("\\\\.\\DISPLAY1")->attached = false;
    display.markDisplayChanged();
    restarts = 0;
    auto child = standIn(r.code, r.ms);
    // On a thread of its own, as in the watchdog process: the hot key and
    // the messages stay off the test's main thread.
    steppedClock clock(r.uptime);
    std::thread([&, pid = child.pid(), h = handleOf(child), d = deps(clock)] { runDisplayWatchdog(pid, h, d); })
        .join();
    EXPECT_EQ(child.wait(seconds(5)), int(r.code));
    EXPECT_EQ(restarts, r.restarted ? 1 : 0) << r.code;
    EXPECT_EQ(has("display-crash"), r.crashMarker) << r.code;
    EXPECT_FALSE(has("display-changed")) << r.code;
    EXPECT_FALSE(has("local-display")) << r.code;
  }
  // Each watchdog gave the shortcut back when it ended, so the next one got
  // it again: one left registered would stay on the desktop for good.
  auto lines = logged();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "display: recovery shortcut registered (Ctrl+Alt+Shift+F12)"),
            std::ssize(rows));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "display: recovery shortcut is already in use"), 0);
}

// The watchdog's side of a real start: this test program run with only this
// case and the watchdog's arguments, and the value of a handle of the same
// agent that the start did not list. Exit 0: the listed handle held the
// running agent and the other value named nothing of it.
TEST(DISABLED_WatchdogStandIn, AdoptsOnlyWhatItInherited) {
  const auto args = ::testing::internal::GetArgvs();
  auto at = std::find(args.begin(), args.end(), "--display-watchdog");
  if (at == args.end() || args.end() - at < 4) ::ExitProcess(10);
  const std::string value = at[1];
  const auto colon = value.find(':');
  const long long pid = std::atoll(value.substr(0, colon).c_str());
  const long long handle = colon == std::string::npos ? 0 : std::atoll(value.substr(colon + 1).c_str());
  const long long stray = std::atoll(at[3].c_str());
  auto sys = systemWatchdog();
  auto agent = sys->adopt(pid, handle);
  auto other = sys->adopt(pid, stray);
  unsigned code = 0;
  if (!agent) code |= 1;
  if (agent && agent->exitCode() != STILL_ACTIVE) code |= 2;
  if (other) code |= 4;
  ::ExitProcess(code);
}

// A real watchdog start: the child holds this process through the handle
// named on its command line, inherited through the start's list, and
// nothing else of ours, even another inheritable handle of the same process.
TEST(WatchdogStart, TheWatchdogHoldsTheAgentThroughTheHandleItInheritedAlone) {
  auto sys = systemWatchdog();
  auto stray = sys->shareSelf();
  ASSERT_TRUE(stray) << stray.error().msg;
  auto closeStray = scopeExit([&] { sys->unshare(*stray); });
  std::unique_ptr<detachedChild> child;
  std::vector<std::string> seenArgs;
  startDisplayWatchdog(selfExecutable(), ::GetCurrentProcessId(), *sys, [&](const detachedSpec& s) -> result<void> {
    seenArgs = s.args;
    detachedSpec c = s;
    c.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_WatchdogStandIn.AdoptsOnlyWhatItInherited"};
    c.args.insert(c.args.end(), s.args.begin(), s.args.end());
    c.args.insert(c.args.end(), {"--stray", std::to_string(*stray)});
    auto k = startDetachedKept(c);
    if (!k) return fail(k.error());
    child = std::move(*k);
    return {};
  });
  ASSERT_TRUE(child);
  ASSERT_EQ(seenArgs.size(), 2u);
  EXPECT_TRUE(seenArgs[1].starts_with(std::to_string(::GetCurrentProcessId()) + ":")) << seenArgs[1];
  // Held open by our copy of the child's handle, so its exit code stays.
  uniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(child->pid())));
  ASSERT_TRUE(h);
  ASSERT_TRUE(child->wait(std::chrono::seconds(60)));
  DWORD code = 99;
  ASSERT_TRUE(::GetExitCodeProcess(h.get(), &code));
  EXPECT_EQ(code, 0u) << "1: the listed handle held nothing, 2: not the running agent, 4: an unlisted handle came too";
}

void pressRecoveryShortcut() {
  const WORD keys[] = {VK_CONTROL, VK_MENU, VK_SHIFT, VK_F12};
  std::vector<INPUT> in;
  for (WORD k : keys) {
    INPUT i{};
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = k;
    in.push_back(i);
  }
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) {
    INPUT i{};
    i.type = INPUT_KEYBOARD;
    i.ki.wVk = *it;
    i.ki.dwFlags = KEYEVENTF_KEYUP;
    in.push_back(i);
  }
  ::SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
}

TEST_F(WatchdogOnWindows, TheRecoveryShortcutRunsRecovery) {
  display.markDisplayChanged();
  auto child = standIn(0, 60000);
  const int pid = child.pid();
  steppedClock clock(seconds(30));
  auto d = deps(clock);
  std::thread watch([&, h = handleOf(child)] { runDisplayWatchdog(pid, h, d); });
  // The agent's end ends the watchdog, on every way out of the test.
  auto stop = [&] {
    if (!watch.joinable()) return;
    child.kill();
    watch.join();
  };
  auto done = scopeExit(stop);
  // The shortcut is registered once the watchdog has logged it (a loaded
  // machine may take seconds to start the thread and open the child).
  test::eventually([&] { return !logged().empty(); },
                   [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  auto first = logged();
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(first.front(), "display: recovery shortcut registered (Ctrl+Alt+Shift+F12)");
  // The shortcut is pressed again each second until the display is back.
  auto pressed = std::chrono::steady_clock::time_point{};
  EXPECT_TRUE(test::eventually([&] { return has("local-display"); },
                               [&] {
                                 if (std::chrono::steady_clock::now() - pressed >= std::chrono::seconds(1)) {
                                   pressRecoveryShortcut();
                                   pressed = std::chrono::steady_clock::now();
                                 }
                                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                               }));
  stop();
  EXPECT_FALSE(has("display-changed"));
  auto lines = logged();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "display: recovery shortcut used"), lines.end());
  EXPECT_NE(std::find(sys->events.begin(), sys->events.end(), "monitors on"), sys->events.end());
}

TEST(DriverPipe, TheServerReadsTheCommandByteForByte) {
  const std::string name = "\\\\.\\pipe\\kv-vdd-test-" + std::to_string(::GetCurrentProcessId());
  uniqueHandle server(::CreateNamedPipeW(widen(name).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
                                         4096, 0, nullptr));
  ASSERT_TRUE(server);
  std::string got;
  std::thread reader([&] {
    ::ConnectNamedPipe(server.get(), nullptr);
    char buf[256];
    DWORD n = 0;
    while (::ReadFile(server.get(), buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  });
  displayControl c({.sys = systemDisplaySystem(), .dir = {}, .vddPipe = name});
  auto r = c.vddCommand("RELOAD_DRIVER");
  reader.join();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(got, std::string("R\0E\0L\0O\0A\0D\0_\0D\0R\0I\0V\0E\0R\0\0\0", 28));

  displayControl none({.sys = systemDisplaySystem(), .dir = {}, .vddPipe = name + "-none"});
  EXPECT_FALSE(none.vddCommand("RELOAD_DRIVER"));
}

}  // namespace
}  // namespace kv
