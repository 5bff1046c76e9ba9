#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "panel/devicecontrol.h"
#include "tests/support/eventually.h"

using namespace kv;
using namespace std::chrono_literals;

namespace {

// Records every system step; delayed tasks are kept to run by hand.
struct powerRig {
  std::vector<std::string> log;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> tasks;
  bool stream = false;
  int windowSessions = 0;
  std::tuple<int, int, int> display{0, 0, 0};
  bool displayOff = false;  // what the stream host was told
  int exitCode = 0;
  std::vector<processSpec> runs;
  std::vector<detachedSpec> starts;

  std::optional<std::string> lockErr;  // what the system says to a lock

  struct fakeSteps final : powerSystem, powerStreams, powerDisplays {
    powerRig& r;
    explicit fakeSteps(powerRig& r) : r(r) {}
    result<void> lockWorkStation() override {
      if (r.lockErr) return fail(*r.lockErr);
      r.log.push_back("lock");
      return {};
    }
    result<void> startDetached(const detachedSpec& s) override {
      r.starts.push_back(s);
      return {};
    }
    result<runOutput> run(const processSpec& p, std::chrono::milliseconds) override {
      r.runs.push_back(p);
      runOutput o;
      o.exitCode = r.exitCode;
      return o;
    }
    result<void> suspend() override {
      r.log.push_back("suspend");
      return {};
    }
    result<void> monitorOff() override {
      r.log.push_back("monitorOff");
      return {};
    }
    result<void> nudgeMouse() override {
      r.log.push_back("nudge");
      return {};
    }
    void exitProcess(int c) override { r.log.push_back("exit " + std::to_string(c)); }
    void keepAwake(bool on) override { r.log.push_back(on ? "awake on" : "awake off"); }
    void later(std::chrono::milliseconds d, std::function<void()> fn) override {
      r.tasks.emplace_back(d, std::move(fn));
    }
    std::filesystem::path selfExe() override {
      return std::filesystem::path("C:/Users/a b%PATH%/Programs/Kelvara") / "Kelvara.exe";
    }
    bool hasCurrentStream() override { return r.stream; }
    int windowModeSessions() override { return r.windowSessions; }
    std::tuple<int, int, int> streamDisplay() override { return r.display; }
    void enterVirtualDisplay(int w, int hh, int f) override {
      r.log.push_back("virtual " + std::to_string(w) + "x" + std::to_string(hh) + "@" + std::to_string(f));
    }
    void enterMirror() override { r.log.push_back("mirror"); }
    void removeLocalDisplayMarker() override { r.log.push_back("unmark"); }
    void setPCDisplayOff(bool on) override { r.displayOff = on; }
  };

  // The rig owns the steps: the delayed tasks it keeps use them later.
  std::shared_ptr<fakeSteps> steps = std::make_shared<fakeSteps>(*this);
  powerParts hooks() { return powerParts{steps, steps, steps}; }
  void runTasks() {
    for (auto& [d, fn] : tasks) fn();
  }
};

}  // namespace

TEST(Power, UnknownActionIsRefused) {
  powerRig rig;
  EXPECT_EQ(powerAction("reboot-now", rig.hooks()).error().msg, "Unknown action");
  EXPECT_EQ(powerAction("", rig.hooks()).error().msg, "Unknown action");
  EXPECT_TRUE(rig.log.empty());
}

TEST(Power, RestartAndShutdownRunShutdownFromSystem32AndReportItsExit) {
  powerRig rig;
  ASSERT_TRUE(powerAction("restart", rig.hooks()));
  ASSERT_TRUE(powerAction("shutdown", rig.hooks()));
  ASSERT_EQ(rig.runs.size(), 2u);
  EXPECT_EQ(rig.runs[0].exe, system32Path("shutdown.exe"));
  EXPECT_EQ(rig.runs[0].args, (std::vector<std::string>{"/r", "/t", "5", "/c", "Kelvara: restarted from the Mac"}));
  EXPECT_EQ(rig.runs[1].args, (std::vector<std::string>{"/s", "/t", "5", "/c", "Kelvara: shut down from the Mac"}));
  EXPECT_TRUE(rig.runs[0].hidden);
  rig.exitCode = 1190;
  EXPECT_EQ(powerAction("restart", rig.hooks()).error().msg, "shutdown: exit status 1190");
}

TEST(Power, SleepAnswersAtOnceThenDropsKeepAwakeAndSuspends) {
  powerRig rig;
  ASSERT_TRUE(powerAction("sleep", rig.hooks()));
  EXPECT_TRUE(rig.log.empty());
  ASSERT_EQ(rig.tasks.size(), 1u);
  EXPECT_EQ(rig.tasks[0].first, 1500ms);
  rig.runTasks();
  EXPECT_EQ(rig.log, (std::vector<std::string>{"awake off", "suspend"}));
}

TEST(Power, AgentRelaunchStartsADetachedShellThenExits) {
  powerRig rig;
  ASSERT_TRUE(powerAction("agent", rig.hooks()));
  ASSERT_EQ(rig.starts.size(), 1u);
  auto& s = rig.starts[0];
  EXPECT_EQ(s.exe, system32Path("cmd.exe"));
  EXPECT_TRUE(s.hidden);
  // The folder (with its blank and percent signs) is the working folder,
  // never part of the text cmd expands.
  EXPECT_EQ(s.dir, std::filesystem::path("C:/Users/a b%PATH%/Programs/Kelvara").string());
  EXPECT_EQ(*s.rawArgs, "/d /c \"ping -n 3 127.0.0.1 >nul & start \"\" \"Kelvara.exe\" --background\"");
  EXPECT_EQ(rig.tasks.size(), 1u);
  EXPECT_EQ(rig.tasks[0].first, 700ms);
  rig.runTasks();
  EXPECT_EQ(rig.log, (std::vector<std::string>{"exit 0"}));
}

TEST(Power, AgentRelaunchRefusesAFileNameCmdWouldRead) {
  for (const char* name : {"Kel&vara.exe", "a%b%.exe", "x y.exe", "k^.exe"}) {
    auto s = agentRelaunchSpec(std::filesystem::path("/opt/kv") / name);
    EXPECT_FALSE(s) << name;
  }
  EXPECT_TRUE(agentRelaunchSpec("/opt/kv/Kelvara-1.4_b.exe"));
}

TEST(Power, DisplaySwitchesFollowTheStreamState) {
  struct row {
    const char* action;
    bool stream;
    int windowSessions;
    std::tuple<int, int, int> display;
    std::vector<std::string> want;  // after the delayed tasks ran
    bool flag;                      // the PC-screen-off flag afterwards
  } rows[] = {
      {"displayoff", false, 0, {0, 0, 0}, {"unmark", "monitorOff"}, false},
      {"displayoff", true, 0, {0, 0, 0}, {"unmark"}, true},
      {"displayoff", true, 0, {2560, 1600, 60}, {"unmark", "virtual 2560x1600@60"}, true},
      {"displayon", false, 0, {0, 0, 0}, {"nudge"}, false},
      {"displayon", true, 0, {0, 0, 0}, {"mirror"}, false},
      {"displayon", true, 2, {0, 0, 0}, {}, false},
  };
  for (auto& r : rows) {
    powerRig rig;
    rig.stream = r.stream;
    rig.windowSessions = r.windowSessions;
    rig.display = r.display;
    rig.displayOff = std::string(r.action) == "displayon";
    ASSERT_TRUE(powerAction(r.action, rig.hooks()));
    rig.runTasks();
    EXPECT_EQ(rig.log, r.want) << r.action << " stream=" << r.stream;
    EXPECT_EQ(rig.displayOff, r.flag) << r.action;
  }
}

TEST(Power, LockPassesTheSystemAnswer) {
  powerRig rig;
  auto h = rig.hooks();
  ASSERT_TRUE(powerAction("lock", h));
  rig.lockErr = "LockWorkStation: Access is denied.";
  EXPECT_EQ(powerAction("lock", h).error().msg, "LockWorkStation: Access is denied.");
}

TEST(Power, DetachedChildOutlivesItsStarter) {
#ifndef _WIN32
  // The child writes a file after its starter returned.
  auto marker = std::filesystem::temp_directory_path() / ("kv-detached-" + std::to_string(::getpid()));
  std::filesystem::remove(marker);
  detachedSpec s;
  s.exe = "/bin/sh";
  s.args = {"-c", "sleep 0.2; echo ok > \"$0\"", marker.string()};
  ASSERT_TRUE(startDetached(s));
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(marker); }));
  std::filesystem::remove(marker);
  s.exe = "/nonexistent/program";
  EXPECT_FALSE(startDetached(s));
#else
  detachedSpec s;
  s.exe = "C:\\nonexistent\\program.exe";
  EXPECT_FALSE(startDetached(s));
#endif
}
