#include "core/modes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

struct modeCase {
  std::vector<std::string> args;
  processMode want;
  std::string value = "";
  bool background = false;
};

TEST(Modes, ArgumentTable) {
  using M = processMode;
  const modeCase cases[] = {
      {{}, M::agent},
      {{"--finish-update", "plan.json"}, M::finishUpdate, "plan.json"},
      {{"--finish-update"}, M::agent},
      {{"--finish-update", "a", "b"}, M::agent},
      {{"x", "--finish-update"}, M::agent},
      {{"--ui", "http://127.0.0.1:1/"}, M::localUI, "http://127.0.0.1:1/"},
      {{"--ui", "a", "b"}, M::agent},                  // a second value: not the panel window
      {{"--background", "--ui"}, M::agent, "", true},  // only as the first argument
      {{"--system-launcher", "whatever", "else"}, M::systemLauncher},
      {{"a", "b", "--system-host"}, M::systemHost},
      {{"--signin-host", "C:\\Users\\u\\AppData\\Roaming\\Tesmora"},
       M::signInHost,
       "C:\\Users\\u\\AppData\\Roaming\\Tesmora"},
      {{"--signin-host", "a", "b"}, M::agent},                     // two values
      {{"dir", "--signin-host"}, M::signInHost, "--signin-host"},  // the value is always the second argument
      {{"--shell-open", "C:\\f.txt"}, M::shellOpen, "C:\\f.txt"},
      {{"--shell-open"}, M::agent},
      {{"--pc-shell", "x", "y"}, M::pcShell},
      {{"--drop-test", "t", "f", "1", "2"}, M::dropTest, "t"},
      {{"--drop-test", "t", "f", "1"}, M::agent},
      {{"t", "--drop-test", "f", "1", "2"}, M::agent},  // only as the first argument
      {{"--background"}, M::agent, "", true},
      {{"--background", "--system-host"}, M::systemHost},  // background before a mode has no effect
      {{"--system-host", "--background"}, M::systemHost},
      {{"--pc-shell", "--system-host"}, M::pcShell},  // the earliest mode wins
      {{"--system-host", "--pc-shell"}, M::systemHost},
      {{"--SYSTEM-HOST"}, M::agent},    // case-sensitive
      {{"--system-host=1"}, M::agent},  // whole argument
      {{"--first-setup", "--background"}, M::agent, "", true},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    modeChoice got = pickMode(c.args);
    EXPECT_EQ(got.mode, c.want) << shown;
    EXPECT_EQ(got.value, c.want == M::agent ? "" : c.value) << shown;
    EXPECT_EQ(got.background, c.background) << shown;
  }
}

TEST(Modes, ValuesOfWatchdogAndDropTest) {
  auto w = pickMode({"--display-watchdog", "4242"});
  EXPECT_EQ(w.mode, processMode::displayWatchdog);
  EXPECT_EQ(w.pid, 4242);
  EXPECT_EQ(pickMode({"--display-watchdog", "12x"}).pid, 0);
  EXPECT_EQ(pickMode({"--display-watchdog", "+7"}).pid, 7);
  EXPECT_EQ(pickMode({"--display-watchdog", "99999999999999999999"}).pid, 0);
  EXPECT_EQ(w.handle, 0);  // an id alone names no handle
  struct {
    const char* value;
    long long pid, handle;
  } held[] = {{"4242:420", 4242, 420}, {"4242:", 4242, 0}, {":420", 0, 420}, {"4242:42x", 4242, 0}, {"1:2:3", 1, 0}};
  for (const auto& h : held) {
    auto m = pickMode({"--display-watchdog", h.value});
    EXPECT_EQ(m.mode, processMode::displayWatchdog) << h.value;
    EXPECT_EQ(m.pid, h.pid) << h.value;
    EXPECT_EQ(m.handle, h.handle) << h.value;
  }

  auto d = pickMode({"--drop-test", "notepad", "C:\\a b.txt", "-5", "y"});
  EXPECT_EQ(d.mode, processMode::dropTest);
  EXPECT_EQ(d.value, "notepad");
  EXPECT_EQ(d.file, "C:\\a b.txt");
  EXPECT_EQ(d.x, -5);
  EXPECT_EQ(d.y, 0);
}

TEST(Modes, FirstSetupAnywhere) {
  EXPECT_TRUE(pickMode({"--background", "--first-setup"}).firstSetup);
  EXPECT_TRUE(pickMode({"--first-setup"}).firstSetup);
  EXPECT_FALSE(pickMode({"--first-setup=1"}).firstSetup);
}

TEST(Modes, UninstallOnlyAsFirstArgument) {
  EXPECT_EQ(pickUninstall({"--uninstall-finish", "123", "C:\\x"}), uninstallMode::finish);
  EXPECT_EQ(pickUninstall({"--uninstall-finish", "123"}), uninstallMode::finish);
  EXPECT_EQ(pickUninstall({"--uninstall-finish"}), uninstallMode::none);  // needs a value
  EXPECT_EQ(pickUninstall({"--uninstall"}), uninstallMode::uninstall);
  EXPECT_EQ(pickUninstall({"--uninstall", "anything"}), uninstallMode::uninstall);
  EXPECT_EQ(pickUninstall({"--background", "--uninstall"}), uninstallMode::none);
  EXPECT_EQ(pickUninstall({}), uninstallMode::none);
}

}  // namespace
}  // namespace kv
