// The launcher's loop: on a fake console and clock it restarts, moves and
// idles; with real children it starts again the one that ended.
#include "systemhost/launcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "base/process.h"
#include "base/selfexe.h"
#include "tests/core/testutil.h"
#include "tests/systemhost/hostfixture.h"
#include "tests/support/instant_clock.h"

namespace kv {
namespace {

struct fakeProc final : sessionProcess {
  bool running = true;
  uint32_t endedWith = 0xDEAD;
  bool alive() override { return running; }
  void terminate(uint32_t code) override {
    running = false;
    endedWith = code;
  }
};

class fakeConsole final : public sessionSystem {
 public:
  std::deque<uint32_t> sessions;  // one per pass; the last stays
  std::vector<std::string> launches;
  std::vector<std::shared_ptr<fakeProc>> procs;
  bool refuse = false;

  uint32_t consoleSession() override {
    uint32_t s = sessions.front();
    if (sessions.size() > 1) sessions.pop_front();
    return s;
  }
  result<std::unique_ptr<sessionProcess>> launchInSession(uint32_t s, const std::string& cmd) override {
    launches.push_back(std::to_string(s) + " " + cmd);
    if (refuse) return fail("CreateProcessAsUser: Access is denied");
    auto p = std::make_shared<fakeProc>();
    procs.push_back(p);
    struct view final : sessionProcess {
      std::shared_ptr<fakeProc> p;
      bool alive() override { return p->alive(); }
      void terminate(uint32_t c) override { p->terminate(c); }
    };
    auto v = std::make_unique<view>();
    v->p = p;
    return std::unique_ptr<sessionProcess>(std::move(v));
  }
  result<void> enablePrivilege(const std::string&) override { return {}; }
};

// Calls back on each pass; stops the loop after `passes`.
class countingKeeper final : public bootKeeping {
 public:
  std::function<void(int)> onPass;
  std::vector<uint32_t> seen;
  int passes = 0;
  std::stop_source stop;
  std::chrono::milliseconds tick(uint32_t s) override {
    seen.push_back(s);
    if (onPass) onPass(static_cast<int>(seen.size()));
    if (static_cast<int>(seen.size()) >= passes) stop.request_stop();
    return std::chrono::seconds(2);
  }
};

TEST(Launcher, RestartsAnEndedHostMovesOnASessionChangeAndIdlesWithoutAConsole) {
  fakeConsole con;
  con.sessions = {noSession, noSession, 1, 1, 1, 2, 2, noSession};
  countingKeeper keeper;
  keeper.passes = 8;
  keeper.onPass = [&](int pass) {
    if (pass == 4) con.procs.back()->running = false;  // the host ended by itself
  };
  testing::instantClock clock;
  launcherLoop(con, keeper, "\"C:\\Program Files\\Kelvara\\KelvaraHost.exe\" --system-host", clock,
               keeper.stop.get_token());
  const std::string cmd = " \"C:\\Program Files\\Kelvara\\KelvaraHost.exe\" --system-host";
  EXPECT_EQ(con.launches, (std::vector<std::string>{"1" + cmd, "1" + cmd, "2" + cmd}));
  // The host of session 1 was ended with code 0 when session 2 took the console.
  EXPECT_EQ(con.procs[1]->endedWith, 0u);
  // The boot keeper is called on every pass, with or without a console.
  EXPECT_EQ(keeper.seen, (std::vector<uint32_t>{noSession, noSession, 1, 1, 1, 2, 2, noSession}));
  // The last pass ends in the stop instead of its sleep.
  EXPECT_EQ(clock.sleeps<std::chrono::seconds>(), std::vector<long long>(7, 2));
}

TEST(Launcher, AFailedStartIsTriedAgainOnTheNextPass) {
  fakeConsole con;
  con.sessions = {3};
  con.refuse = true;
  countingKeeper keeper;
  keeper.passes = 3;
  testing::instantClock clock;
  launcherLoop(con, keeper, "host", clock, keeper.stop.get_token());
  EXPECT_EQ(con.launches.size(), 3u);
}

constexpr const char* launchedChildVar = "KELVARA_TEST_LAUNCHED_CHILD";

[[maybe_unused]] const bool quickChild = [] {
  if (!std::getenv(launchedChildVar)) return false;
  std::_Exit(0);
}();

// Real children of this program that end at once, in one fake session.
class childConsole final : public sessionSystem {
 public:
  int started = 0;
  uint32_t consoleSession() override { return 1; }
  result<std::unique_ptr<sessionProcess>> launchInSession(uint32_t, const std::string&) override {
    processSpec spec;
    spec.exe = selfExecutable().string();
    spec.captureOutput = false;
    spec.extraEnv = {{launchedChildVar, "1"}};
    auto p = startProcess(spec);
    if (!p) return std::unexpected(p.error());
    started++;
    struct real final : sessionProcess {
      process p;
      bool alive() override { return !p.wait(std::chrono::milliseconds(0)); }
      void terminate(uint32_t) override { p.kill(); }
    };
    auto r = std::make_unique<real>();
    r->p = std::move(*p);
    return std::unique_ptr<sessionProcess>(std::move(r));
  }
  result<void> enablePrivilege(const std::string&) override { return {}; }
};

class pacedKeeper final : public bootKeeping {
 public:
  childConsole* con = nullptr;
  std::stop_source stop;
  int passes = 0;
  std::chrono::milliseconds tick(uint32_t) override {
    if (con->started >= 2 || ++passes > 100) stop.request_stop();
    return std::chrono::milliseconds(100);
  }
};

TEST(Launcher, StartsARealChildAgainAfterItExits) {
  childConsole con;
  pacedKeeper keeper;
  keeper.con = &con;
  launcherLoop(con, keeper, "host", systemClock(), keeper.stop.get_token());
  EXPECT_GE(con.started, 2);
}

// The real host's accept loop under a same-user connect flood: connections
// that never send a token are capped and, at the cap, give their places up
// to newer ones, so the agent's exchanges are answered during the flood,
// keep their limits, and a failed one does not silence the host.
TEST(SystemHost, AConnectFloodStaysWithinTheCapAndTheAgentIsStillAnswered) {
  testing::tempDir d("flood");
  uint16_t port = [] {
    auto l = tcpListener::listen("127.0.0.1", 0);
    return (*l)->port();
  }();
  auto o = testing::clientOptions(d, port);
  o.listeners = std::make_shared<testing::trustingListeners>();
  hostClient client(o);
  systemModeDeps deps{.clock = systemClock()};
  deps.sessions = std::make_shared<fakeConsole>();
  deps.dataDir = d.path() / "data";
  deps.tokenFile = o.tokenFile;
  deps.port = port;
  auto handlers = std::make_shared<testing::fakeHandlers>();
  deps.handlers = handlers;
  std::stop_source stopHost;
  std::jthread host([&] { runSystemHost(deps, stopHost.get_token()); });
  struct stopper {
    std::stop_source& s;
    ~stopper() { s.request_stop(); }
  } stopAtEnd{stopHost};
  std::string why;
  bool up = false;
  for (int i = 0; i < 100 && !up; i++) {
    auto r = client.dialHost("desktop");
    up = bool(r);
    if (!r) why = r.error().msg;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(up) << why;

  std::atomic<bool> flooding{true};
  std::atomic<size_t> mostOpen{0};
  std::vector<std::jthread> flood;
  for (int t = 0; t < 4; t++) {
    flood.emplace_back([&] {
      std::vector<std::unique_ptr<netConn>> held;
      while (flooding) {
        for (int i = 0; i < 25; i++)
          if (auto c = dialTCP("127.0.0.1", port, std::chrono::milliseconds(400))) held.push_back(std::move(*c));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Those the host still serves: a read that times out rather than ends.
        size_t open = 0;
        for (auto& c : held) {
          c->setReadTimeout(std::chrono::milliseconds(1));
          char b;
          auto r = c->read(&b, 1);
          if (!r && r.error().msg.find("timeout") != std::string::npos) open++;
        }
        size_t seen = mostOpen;
        while (open > seen && !mostOpen.compare_exchange_weak(seen, open)) {
        }
        held.clear();
      }
    });
  }
  int answered = 0;
  std::string failure;
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < 20; i++) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.dialHost("desktop");
    auto took = std::chrono::steady_clock::now() - t0;
    slowest = std::max(slowest, took);
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    if (r) {
      answered++;
      r->conn->close();
    } else {
      failure = r.error().msg;
      EXPECT_NE(r.error().msg, "system host not answering");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  flooding = false;
  flood.clear();
  EXPECT_LE(mostOpen.load(), hostConnectionsMax);
  std::printf("[ flood    ] %d of 20 exchanges answered during the flood, the slowest in %lld ms%s%s\n", answered,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
              failure.empty() ? "" : "; a failure: ", failure.c_str());
  // A real client gets in: the flood's connections make room for it.
  EXPECT_GE(answered, 16);
  // Once the flood is over and the host has dropped what it left, the host
  // answers again; nothing the flood did silenced it in the agent.
  bool back = false;
  std::string last;
  for (int i = 0; i < 100 && !back; i++) {
    auto r = client.dialHost("desktop");
    back = bool(r);
    if (!r) last = r.error().msg;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(back) << last;
}

}  // namespace
}  // namespace kv
