#include "core/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/crash.h"
#include "base/files.h"
#include "base/http.h"
#include "base/log.h"
#include "base/process.h"
#include "base/tasks.h"
#include "core/app.h"
#include "core/config.h"
#include "core/errtap.h"
#include "core/modes.h"
#include "core/services.h"
#include "tests/core/testutil.h"
#include "tests/support/app_access.h"
#include "tests/support/eventually.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using kv::testing::envGuard;
using kv::testing::tempDir;
using namespace std::chrono_literals;

// ---- Children: the test program crashes on request, after sending its
// crash output to the log named in KELVARA_CHILD_LOG.
[[maybe_unused]] const bool crashChild = [] {
  std::string job = envOr("KELVARA_CORE_CHILD");
  if (job != "segv" && job != "throw") return false;
  installCrashReport(envOr("KELVARA_CHILD_LOG"));
  if (job == "segv") {
    // Not null, so the sanitizers let the fault through to the system.
    // The address goes through a volatile, so the compiler cannot see it.
    volatile std::uintptr_t where = 16;
    volatile int* p = reinterpret_cast<volatile int*>(where);
    *p = 1;
  }
  throw std::runtime_error("config: the record went missing");
}();

uint16_t freePort() {
  httpServer::options o;
  o.port = 0;
  httpServer s(o);
  EXPECT_TRUE(s.listen());
  return s.port();
}

// Undoes what the agent's log set-up did to the process-wide logger.
struct logReset {
  ~logReset() {
    logCloseFile();
    logClearTaps();
    logToStderr(true);
    errTap.take(1000);
  }
};

// A start-up whose outside world only records what it was asked.
struct fakeWorld {
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<bool> running{false};
  std::atomic<bool> lockHeld{false};
  int exitCode = -1;
  bool firstSetupAtServe = false;

  void note(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// Start-up over fakeWorld: every step notes its call there and gives its
// own exit code.
class fakeStartup : public startupServicesNotBuilt {
 public:
  fakeStartup(fakeWorld& w, uint16_t uiPort) : w_(w), uiPort_(uiPort) {}

  int finishUpdate(const std::string& v) override { return w_.note("finishUpdate " + v), 10; }
  int runLocalUI(const std::string& v) override { return w_.note("runLocalUI " + v), 11; }
  int runSystemLauncher() override { return w_.note("runSystemLauncher"), 12; }
  int runSystemHost() override { return w_.note("runSystemHost"), 13; }
  int runSignInHost(const std::string& v) override { return w_.note("runSignInHost " + v), 14; }
  int runDisplayWatchdog(long long pid, long long handle) override {
    return w_.note("runDisplayWatchdog " + std::to_string(pid) + " " + std::to_string(handle)), 15;
  }
  int runShellOpen(const std::string& v) override { return w_.note("runShellOpen " + v), 16; }
  int dropTest(const std::string& t, const std::string& f, long long x, long long y) override {
    return w_.note("dropTest " + t + " " + f + " " + std::to_string(x) + " " + std::to_string(y)), 17;
  }
  int finishUninstall(const std::vector<std::string>& a) override {
    std::string all;
    for (const auto& v : a) all += " " + v;
    return w_.note("finishUninstall" + all), 18;
  }
  int runUninstallCommand(uint16_t p) override { return w_.note("runUninstallCommand " + std::to_string(p)), 19; }
  bool maybeInstall(const std::vector<std::string>&, int*) override { return w_.note("maybeInstall"), false; }
  bool alreadyRunning(uint16_t p) override { return w_.note("alreadyRunning " + std::to_string(p)), w_.running.load(); }
  void openBrowser(const std::string& a) override { w_.note("openBrowser " + a); }
  void restoreDisplayAtStart() override { w_.note("restoreDisplayAtStart"); }
  void startDisplayWatchdog() override { w_.note("startDisplayWatchdog"); }
  std::unique_ptr<App> startApp(Config cfg, int port, int ui) override {
    w_.note("startApp " + cfg.deviceName + " " + std::to_string(port) + " " + std::to_string(ui));
    return newApp(std::move(cfg), port, ui);
  }
  void registerWithHost(std::stop_token) override { w_.note("registerWithHost"); }
  void registerUninstaller(std::stop_token) override { w_.note("registerUninstaller"); }
  void updateWatch(App&, std::stop_token) override { w_.note("updateWatch"); }
  result<void> serveUI(App& app) override {
    w_.firstSetupAtServe = app.snapshot().firstSetup;
    // The lock is held while the agent runs: a second start must lose it.
    w_.lockHeld = tryInstanceLock(uiPort_) == nullptr;
    w_.note("serveUI " + std::to_string(inside(app).uiPort));
    // Long enough for the delayed panel opening to have happened.
    std::this_thread::sleep_for(600ms);
    return fail("listen tcp 127.0.0.1: accept failed: too many open files");
  }
  void installCrashReport(const fs::path&) override { w_.note("installCrashReport"); }
  void exitProcess(int code) override { w_.exitCode = code; }

 private:
  fakeWorld& w_;
  uint16_t uiPort_;
};

std::vector<std::string> without(std::vector<std::string> v, const std::string& prefix) {
  std::erase_if(v, [&](const std::string& s) { return s.starts_with(prefix); });
  return v;
}

class Startup : public ::testing::Test {
 protected:
  tempDir home_{"startup"};
  fs::path dir_ = home_.path() / "Tesmora";
  uint16_t ui_ = freePort();
  envGuard env_{{"TESMORA_HOME", dir_.string()},
                {"TESMORA_PORT", "+4100"},
                {"TESMORA_UI_PORT", std::to_string(ui_)},
                {"LOCALAPPDATA", std::nullopt}};
  logReset logs_;
  fakeWorld world_;
  fakeStartup svc_{world_, ui_};
};

TEST_F(Startup, AgentStepsInOrder) {
  int code = runMain({"--first-setup"}, svc_, systemClock());
  EXPECT_EQ(code, 1);
  EXPECT_EQ(world_.exitCode, 1);
  EXPECT_TRUE(world_.firstSetupAtServe);
  EXPECT_TRUE(world_.lockHeld);

  const std::string ui = std::to_string(ui_);
  auto calls = world_.seen();
  // The three start-up tasks run beside the main task in any order.
  auto main = without(without(without(calls, "registerWithHost"), "registerUninstaller"), "updateWatch");
  Config cfg = loadConfig();
  std::vector<std::string> want = {
      "maybeInstall",         "alreadyRunning " + ui,
      "installCrashReport",   "restoreDisplayAtStart",
      "startDisplayWatchdog", "startApp " + cfg.deviceName + " 4100 " + ui,
      "serveUI " + ui,        "openBrowser http://127.0.0.1:" + ui + "/",
  };
  EXPECT_EQ(main, want);
  EXPECT_EQ(calls.size(), want.size() + 3);

  // The settings were made and the log begins with the start line; the
  // panel server's failure is its last line.
  EXPECT_TRUE(fs::exists(dir_ / "config.json"));
  auto log = readFile(dir_ / "tesmora.log", 1 << 20);
  ASSERT_TRUE(log);
  auto firstLine = log->substr(0, log->find('\n'));
  EXPECT_EQ(stripTimePrefix(firstLine), "Tesmora starting: device=" + cfg.deviceName + " port=4100 ui=" + ui);
  EXPECT_NE(log->find("ui server: listen tcp 127.0.0.1: accept failed: too many open files\n"), std::string::npos);
  // Log lines pass through the error tap.
  auto reports = errTap.take(10);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].message, "ui server: listen tcp 127.0.0.1: accept failed: too many open files");
}

TEST_F(Startup, BackgroundOpensNoPanel) {
  runMain({"--background"}, svc_, systemClock());
  for (const auto& c : world_.seen()) EXPECT_FALSE(c.starts_with("openBrowser")) << c;
  EXPECT_FALSE(world_.firstSetupAtServe);
}

TEST_F(Startup, AnotherAgentAnswers) {
  world_.running = true;
  EXPECT_EQ(runMain({}, svc_, systemClock()), 0);
  EXPECT_EQ(world_.seen(), (std::vector<std::string>{"maybeInstall", "alreadyRunning " + std::to_string(ui_),
                                                     "openBrowser http://127.0.0.1:" + std::to_string(ui_) + "/"}));
  EXPECT_FALSE(fs::exists(dir_));  // neither settings nor log were touched

  fakeWorld quiet;
  quiet.running = true;
  fakeStartup svc(quiet, ui_);
  EXPECT_EQ(runMain({"--background"}, svc, systemClock()), 0);
  EXPECT_EQ(quiet.seen().size(), 2u);
}

TEST_F(Startup, AgentStartingAtTheSameTimeHoldsTheLock) {
  auto other = tryInstanceLock(ui_);
  ASSERT_TRUE(other);
  EXPECT_EQ(runMain({}, svc_, systemClock()), 0);
  auto calls = world_.seen();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], "openBrowser http://127.0.0.1:" + std::to_string(ui_) + "/");
  EXPECT_FALSE(fs::exists(dir_));
  // Another panel port is another agent.
  EXPECT_TRUE(tryInstanceLock(static_cast<uint16_t>(ui_ + 1)));
  other.reset();
  EXPECT_TRUE(tryInstanceLock(ui_));
}

TEST_F(Startup, ModesGoToTheirOwners) {
  struct {
    std::vector<std::string> args;
    int code;
    std::string call;
  } cases[] = {
      {{"--finish-update", "C:\\plan.json"}, 10, "finishUpdate C:\\plan.json"},
      {{"--ui", "http://127.0.0.1:47801/"}, 11, "runLocalUI http://127.0.0.1:47801/"},
      {{"--background", "--system-launcher"}, 12, "runSystemLauncher"},
      {{"--system-host", "--background"}, 13, "runSystemHost"},
      {{"--signin-host", "C:\\Users\\a\\AppData\\Roaming\\Tesmora"},
       14,
       "runSignInHost C:\\Users\\a\\AppData\\Roaming\\Tesmora"},
      {{"--display-watchdog", "812:420"}, 15, "runDisplayWatchdog 812 420"},
      {{"--display-watchdog", "812"}, 15, "runDisplayWatchdog 812 0"},
      {{"--shell-open", "C:\\a.txt"}, 16, "runShellOpen C:\\a.txt"},
      {{"--drop-test", "notepad", "C:\\a.txt", "10", "x"}, 17, "dropTest notepad C:\\a.txt 10 0"},
      {{"--pc-shell"}, 1, ""},
  };
  for (const auto& c : cases) {
    fakeWorld w;
    fakeStartup svc(w, ui_);
    EXPECT_EQ(runMain(c.args, svc, systemClock()), c.code) << c.args[0];
    auto calls = w.seen();
    if (c.call.empty()) {
      EXPECT_TRUE(calls.empty()) << c.args[0];
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{c.call}) << c.args[0];
    }
  }
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(Startup, UninstallModesAfterThePortsAndTheInstallOffer) {
  {
    fakeWorld w;
    fakeStartup svc(w, ui_);
    EXPECT_EQ(runMain({"--uninstall-finish", "77", "C:\\old"}, svc, systemClock()), 18);
    EXPECT_EQ(w.seen(), (std::vector<std::string>{"maybeInstall", "finishUninstall 77 C:\\old"}));
  }
  {
    fakeWorld w;
    fakeStartup svc(w, ui_);
    EXPECT_EQ(runMain({"--uninstall", "--whatever"}, svc, systemClock()), 19);
    EXPECT_EQ(w.seen(), (std::vector<std::string>{"maybeInstall", "runUninstallCommand " + std::to_string(ui_)}));
  }
  {
    // A copy that offered to install ends there.
    struct offersInstall : fakeStartup {
      using fakeStartup::fakeStartup;
      bool maybeInstall(const std::vector<std::string>&, int* code) override {
        *code = 0;
        return true;
      }
    };
    fakeWorld w;
    offersInstall svc(w, ui_);
    EXPECT_EQ(runMain({"--uninstall"}, svc, systemClock()), 0);
    EXPECT_TRUE(w.seen().empty());
  }
}

TEST_F(Startup, ModesNotBuiltSayItAndFail) {
  startupServicesNotBuilt svc;
  tempDir logDir("notbuilt");
  ASSERT_TRUE(logOpenFile(logDir.path() / "x.log"));
  EXPECT_EQ(runMain({"--system-host"}, svc, systemClock()), 1);
  EXPECT_EQ(runMain({"--finish-update", "p"}, svc, systemClock()), 1);
  logCloseFile();
  auto text = readFile(logDir.path() / "x.log", 1 << 20);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("--system-host: not available in this build\n"), std::string::npos);
  EXPECT_NE(text->find("--finish-update: not available in this build\n"), std::string::npos);
}

TEST(StrayCopy, OffersOnlyForARenamedCopyStartedPlainly) {
  envGuard env{{"TESMORA_HOME", std::nullopt}, {"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local"}};
  EXPECT_TRUE(strayCopy({}, "C:/Downloads/Kelvara (1).exe"));
  EXPECT_TRUE(strayCopy({}, "/tmp/kelvara-setup"));
  EXPECT_FALSE(strayCopy({}, "C:/Downloads/Kelvara.exe"));
  EXPECT_FALSE(strayCopy({}, "C:/x/KELVARA.EXE"));
  EXPECT_FALSE(strayCopy({"--background"}, "C:/Downloads/Kelvara (1).exe"));
  EXPECT_FALSE(strayCopy({}, ""));
  {
    envGuard home{{"TESMORA_HOME", "C:\\t"}};
    EXPECT_FALSE(strayCopy({}, "C:/Downloads/Kelvara (1).exe"));
  }
  envGuard noLocal{{"LOCALAPPDATA", ""}};
  EXPECT_FALSE(strayCopy({}, "C:/Downloads/Kelvara (1).exe"));
}

// ---- The single-instance probe against real servers.

TEST(AlreadyRunning, PingBody) {
  EXPECT_TRUE(pingAnswer("tesmora"));
  EXPECT_TRUE(pingAnswer("  tesmora\r\n"));
  EXPECT_TRUE(pingAnswer(std::string(57, ' ') + "tesmora"));   // ends at byte 64
  EXPECT_FALSE(pingAnswer(std::string(58, ' ') + "tesmora"));  // only the first 64 bytes count
  EXPECT_TRUE(pingAnswer("tesmora" + std::string(57, ' ') + "and more"));
  EXPECT_FALSE(pingAnswer("tesmoraX"));
  EXPECT_FALSE(pingAnswer("Tesmora"));
  EXPECT_FALSE(pingAnswer(""));
}

TEST(AlreadyRunning, AgainstServers) {
  struct {
    int status;
    std::string body;
    bool want;
  } cases[] = {{200, "tesmora", true}, {500, " tesmora\n", true}, {200, "other", false}};
  for (const auto& c : cases) {
    httpServer::options o;
    httpServer srv(o);
    srv.handle("/api/ping", [&](httpRequest&, httpExchange&) { return httpResponse::text(c.status, c.body); });
    ASSERT_TRUE(srv.listen());
    std::jthread t([&] { (void)srv.serve(); });
    EXPECT_EQ(alreadyRunning(srv.port()), c.want) << c.body;
    srv.stop();
  }
  EXPECT_FALSE(alreadyRunning(freePort()));  // nobody there

  // A server that answers only when the test lets it: false once the 800 ms
  // have passed, while the answer is still held.
  httpServer::options o;
  httpServer slow(o);
  doneLatch release;
  std::atomic<bool> answered = false;
  slow.handle("/api/ping", [&](httpRequest&, httpExchange&) {
    release.wait(60s);
    answered = true;
    return httpResponse::text(200, "tesmora");
  });
  ASSERT_TRUE(slow.listen());
  std::jthread t([&] { (void)slow.serve(); });
  EXPECT_FALSE(alreadyRunning(slow.port()));
  EXPECT_FALSE(answered) << "gave up on its own limit, not on the answer";
  release.close();
  slow.stop();
}

TEST(AlreadyRunning, ThePingOnlyPanel) {
  uint16_t port = freePort();
  std::stop_source stop;
  std::jthread t([&] { (void)servePingOnly(port, stop.get_token()); });
  EXPECT_TRUE(test::eventually([&] { return alreadyRunning(port); }, [] { std::this_thread::sleep_for(20ms); }));
  stop.request_stop();
}

// ---- The log file.

TEST(AgentLog, StartsOverAboveOneMebibyte) {
  logReset reset;
  struct {
    std::uintmax_t size;
    bool kept;
  } cases[] = {{logRotateBytes, true}, {logRotateBytes + 1, false}};
  for (const auto& c : cases) {
    tempDir dir("agentlog");
    auto path = dir.path() / "tesmora.log";
    const std::string head = "2024/01/01 00:00:00 Tesmora starting: device=PC port=1 ui=2\n";
    const std::string tail = "\n2024/01/01 00:00:00 x\n\npanic: old run\n";
    std::string old = head + std::string(c.size - head.size() - tail.size(), 'o') + tail;
    ASSERT_TRUE(writeFilePrivate(path, old));
    ASSERT_TRUE(openAgentLog(dir.path()));
    logf("first line of this run");
    logCloseFile();
    auto now = readFile(path, 4 << 20);
    ASSERT_TRUE(now);
    if (c.kept) {
      EXPECT_EQ(now->size(), c.size + 20 + 23);
      EXPECT_EQ(now->substr(0, c.size), old);
    } else {
      EXPECT_EQ(now->size(), 20u + 23u);
    }
    EXPECT_TRUE(now->ends_with(" first line of this run\n"));
#ifndef _WIN32
    if (!c.kept) {
      EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
#endif
    // The old run's crash was filed before the file was trimmed.
    auto reports = errTap.take(10);
    ASSERT_EQ(reports.size(), 1u) << c.size;
    EXPECT_EQ(reports[0].kind, "crash");
    EXPECT_EQ(reports[0].message, "panic: old run");
    logClearTaps();
  }
}

TEST(AgentLog, NoFolderMeansNoLog) {
  logReset reset;
  tempDir dir("agentlog");
  EXPECT_FALSE(openAgentLog(dir.path() / "missing" / "deeper"));
  logf("this line fails on purpose and reaches no tap");
  EXPECT_EQ(errTap.pendingCount(), 0u);
}

// ---- Crash output reaches the log in the form the crash note reads.

TEST(CrashReport, FaultsEndUpInTheLog) {
  struct {
    const char* job;
    const char* begins;
  } cases[] = {{"segv", "panic: invalid memory address"}, {"throw", "panic: config: the record went missing"}};
  for (const auto& c : cases) {
    tempDir dir("crash");
    auto log = dir.path() / "tesmora.log";
    ASSERT_TRUE(writeFilePrivate(log, "2024/01/01 00:00:00 Tesmora starting: device=PC port=1 ui=2\nsome line"));
    processSpec s;
    s.exe = kv::testing::selfPath().string();
    s.extraEnv = {{"KELVARA_CORE_CHILD", c.job}, {"KELVARA_CHILD_LOG", log.string()}};
    auto child = startProcess(s);
    ASSERT_TRUE(child) << child.error().msg;
    auto out = child->readAllOutput(60s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exitCode, 2) << c.job << out->err;
    auto text = readFile(log, 1 << 20);
    ASSERT_TRUE(text);
    std::string crash = lastCrash(*text);
    EXPECT_TRUE(crash.starts_with(c.begins)) << c.job << ":\n" << *text;
    EXPECT_NE(crash.find("\nstack:\n"), std::string::npos) << crash;
    EXPECT_LE(std::count(crash.begin(), crash.end(), '\n'), 13);
  }
}

// ---- Two real agents started together with the same ports: one stays.
// The agents run in a network namespace of their own (they may send
// beacons), so this runs where unprivileged namespaces exist.
#ifndef _WIN32
TEST(TwoAgents, OnlyOneStays) {
  fs::path agent = kv::testing::hostPath(envOr("KELVARA_BUILD_DIR")) / "Kelvara";
  if (envOr("KELVARA_BUILD_DIR").empty() || !fs::exists(agent)) GTEST_SKIP() << "no Kelvara binary built";
  if (!fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "no unshare";
  tempDir home("twoagents");
  const std::string script = R"(
    ip link set lo up 2>/dev/null || exit 77
    "$AGENT" --background & a=$!
    "$AGENT" --background & b=$!
    # The one that loses the lock ends by itself and the other one logs its
    # start; on a loaded machine either can take many seconds.
    alive() {
      n=0
      kill -0 $a 2>/dev/null && n=$((n+1))
      kill -0 $b 2>/dev/null && n=$((n+1))
    }
    i=0
    while [ $i -lt 300 ]; do
      alive
      [ $n -le 1 ] && grep -q "Tesmora starting" "$TESMORA_HOME/tesmora.log" 2>/dev/null && break
      sleep 0.1
      i=$((i+1))
    done
    # The one left stays.
    sleep 1
    alive
    echo "alive=$n"
    kill $a $b 2>/dev/null
    wait
  )";
  processSpec s;
  s.exe = "/usr/bin/unshare";
  s.args = {"--user", "--map-root-user", "--net", "/bin/sh", "-c", script};
  s.extraEnv = {{"AGENT", agent.string()},
                {"TESMORA_HOME", home.str()},
                {"TESMORA_PORT", "47800"},
                {"TESMORA_UI_PORT", "47801"},
                {"XDG_RUNTIME_DIR", home.str()}};
  auto out = runProcess(s, 90s);
  ASSERT_TRUE(out);
  if (out->exitCode == 77 || out->out.find("alive=") == std::string::npos)
    GTEST_SKIP() << "no network namespace here: " << out->err;
  EXPECT_NE(out->out.find("alive=1"), std::string::npos) << out->out << out->err;
  auto log = readFile(home.path() / "tesmora.log", 1 << 20);
  ASSERT_TRUE(log);
  size_t starts = 0;
  for (size_t at = log->find("Tesmora starting"); at != std::string::npos; at = log->find("Tesmora starting", at + 1))
    starts++;
  EXPECT_EQ(starts, 1u) << *log;
}
#endif

}  // namespace
}  // namespace kv
