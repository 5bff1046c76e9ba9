// The boot keeper's passes on a fake system and clock: when the signed-in
// user's agent is started, when the sign-in host is, and what holds either
// back; and the path rules it relies on.
#include "systemhost/bootkeeper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "tests/core/testutil.h"
#include "tests/support/instant_clock.h"
#include "tests/support/log_capture.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using testing::tempDir;

constexpr const char* ann = "S-1-5-21-7-1001";

struct fakeUser final : sessionUser {
  std::string id = ann;
  std::string profile;
  std::string profileErr;  // the profile cannot be read
  std::string userId() override { return id; }
  result<std::string> profileDir() override {
    if (!profileErr.empty()) return fail(profileErr);
    return profile;
  }
};

struct keptProc final : sessionProcess {
  bool* running;
  explicit keptProc(bool* r) : running(r) {}
  bool alive() override { return *running; }
  void terminate(uint32_t) override { *running = false; }
};

// A console with one user's registration on real files (the keeper checks
// they exist) and everything else as the case sets it.
class fakeBoot final : public bootSystem {
 public:
  explicit fakeBoot(testing::instantClock& c) : clock(c), dir("boot"), outside("boot-out") {
    (void)writeFilePrivate(outside.path() / "config.json", "{}");
    home = (dir.path() / "Kelvara").string();
    std::filesystem::create_directories(home);
    (void)writeFilePrivate(std::filesystem::path(home) / "config.json", "{}");
    exe = (dir.path() / "Kelvara.exe").string();
    (void)writeFilePrivate(exe, "MZ");
    reg = agentInfo{exe, home, 47801};
  }
  testing::instantClock& clock;
  tempDir dir, outside;
  std::string home, exe;
  std::string regOwner = ann;
  std::optional<agentInfo> reg;
  bool signedIn = false;
  std::string tokenErr, profileErr;  // the system cannot say
  std::string profile() const { return dir.path().string(); }
  bool answers = false;
  std::string answeringUser;  // whose agent answers; "" for ann's
  bool marker = false;
  bool othersWrite = false;
  int refuseLaunches = 0;
  bool refuseSignIn = false;
  bool signInRunning = false;
  std::vector<std::chrono::seconds> agentStarts;  // since the fake's start
  std::vector<std::string> cmdLines;
  std::vector<std::pair<uint32_t, std::chrono::seconds>> signInStarts;
  std::vector<std::pair<uint16_t, std::string>> asked;
  steadyTime t0 = clock.now();

  std::chrono::seconds at() const { return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - t0); }
  result<std::unique_ptr<sessionUser>> sessionUserToken(uint32_t) override {
    if (!tokenErr.empty()) return fail(tokenErr);
    if (!signedIn) return nullptr;
    auto u = std::make_unique<fakeUser>();
    u->profile = profile();
    u->profileErr = profileErr;
    return std::unique_ptr<sessionUser>(std::move(u));
  }
  std::optional<agentInfo> latestAgent() override { return reg; }
  std::optional<agentInfo> agentOf(const std::string& id) override { return id == regOwner ? reg : std::nullopt; }
  bool agentAnswers(uint16_t port, const std::string& id) override {
    asked.emplace_back(port, id);
    return answers && (id.empty() || answeringUser.empty() || answeringUser == id);
  }
  bool fileExists(const std::filesystem::path& p) override {
    return marker && p == std::filesystem::path(home) / "stopped";
  }
  bool writableByOthers(const std::string&, const std::string&, const std::string&) override { return othersWrite; }
  result<void> launchAsUser(sessionUser&, const std::string& cmd, const std::string&) override {
    cmdLines.push_back(cmd);
    if (refuseLaunches > 0) {
      refuseLaunches--;
      return fail("CreateProcessAsUser: Access is denied.");
    }
    agentStarts.push_back(at());
    return {};
  }
  result<std::unique_ptr<sessionProcess>> launchInSession(uint32_t s, const std::string& cmd) override {
    cmdLines.push_back(cmd);
    signInStarts.emplace_back(s, at());
    if (refuseSignIn) return fail("CreateProcessAsUser: Access is denied.");
    signInRunning = true;
    return std::unique_ptr<sessionProcess>(std::make_unique<keptProc>(&signInRunning));
  }
};

struct keeperCase {
  testing::instantClock clock;
  std::shared_ptr<fakeBoot> sys = std::make_shared<fakeBoot>(clock);
  bootKeeper keeper{"C:\\Program Files\\Kelvara\\KelvaraHost.exe", sys, clock};
  test::logCapture caught;
  // Passes as the launcher makes them, for a while of fake time.
  void runFor(std::chrono::seconds d, uint32_t session = 1) {
    auto end = clock.now() + d;
    while (clock.now() < end) clock.advance(keeper.tick(session));
  }
  bool logged(const std::string& s) const {
    auto lines = caught.lines();
    return std::find(lines.begin(), lines.end(), s) != lines.end();
  }
  std::ptrdiff_t timesLogged(const std::string& s) const {
    auto lines = caught.lines();
    return std::count(lines.begin(), lines.end(), s);
  }
};

std::vector<long long> gaps(const std::vector<std::chrono::seconds>& at) {
  std::vector<long long> out;
  for (size_t i = 0; i < at.size(); i++) out.push_back((at[i] - (i ? at[i - 1] : std::chrono::seconds(0))).count());
  return out;
}

TEST(BootKeeper, StartsASilentAgentOnTheGrowingSchedule) {
  keeperCase k;
  k.sys->signedIn = true;
  k.runFor(std::chrono::seconds(45 + 45 + 45 + 60 + 80 + 100 + 120 + 120 + 12));
  auto g = gaps(k.sys->agentStarts);
  std::vector<long long> want = {45, 45, 45, 60, 80, 100, 120, 120};
  // Each start may come a pass later than its rule allows.
  ASSERT_EQ(g.size(), want.size()) << ::testing::PrintToString(g);
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_GE(g[i], want[i]) << i;
    EXPECT_LE(g[i], want[i] + 2) << i;
  }
  EXPECT_EQ(k.sys->cmdLines[0], "\"" + k.sys->exe + "\" --background");
  EXPECT_TRUE(k.logged("launcher: Kelvara was not running, started it for the signed-in user (try 8)"));
  // Only ann's own agent was asked about, on the port of her registration.
  for (auto& [port, id] : k.sys->asked) EXPECT_EQ(id, ann);
}

TEST(BootKeeper, AFailedStartKeepsTheSilenceItHad) {
  keeperCase k;
  k.sys->signedIn = true;
  k.sys->refuseLaunches = 1;
  k.runFor(90s);
  ASSERT_FALSE(k.sys->agentStarts.empty());
  // The refused try at about 45 s; the next 20 s later, not 45 s.
  EXPECT_GE(k.sys->agentStarts[0].count(), 65);
  EXPECT_LE(k.sys->agentStarts[0].count(), 67);
  EXPECT_TRUE(k.logged("launcher: start Kelvara for the user: CreateProcessAsUser: Access is denied."));
}

TEST(BootKeeper, AnsweringAgentResetsAndIsNeverStartedAgain) {
  keeperCase k;
  k.sys->signedIn = true;
  k.runFor(50s);
  ASSERT_EQ(k.sys->agentStarts.size(), 1u);
  k.sys->answers = true;
  k.runFor(600s);
  EXPECT_EQ(k.sys->agentStarts.size(), 1u);
  // Silent again: 45 s of silence from now, the count back at the start.
  k.sys->answers = false;
  k.runFor(50s);
  ASSERT_EQ(k.sys->agentStarts.size(), 2u);
  EXPECT_TRUE(k.logged("launcher: Kelvara was not running, started it for the signed-in user (try 1)"));
}

TEST(BootKeeper, NothingStartedWhatHoldsItBack) {
  struct {
    const char* name;
    std::function<void(fakeBoot&)> set;
  } cases[] = {
      {"the stop marker", [](fakeBoot& b) { b.marker = true; }},
      {"home outside the profile", [](fakeBoot& b) { b.reg->Home = b.outside.path().string(); }},
      {"an exe others can change", [](fakeBoot& b) { b.othersWrite = true; }},
      {"only another user's registration", [](fakeBoot& b) { b.regOwner = "S-1-5-21-7-1002"; }},
  };
  for (auto& c : cases) {
    keeperCase k;
    k.sys->signedIn = true;
    c.set(*k.sys);
    k.runFor(600s);
    EXPECT_TRUE(k.sys->agentStarts.empty()) << c.name;
    if (std::string(c.name) == "the stop marker") {
      k.sys->marker = false;
      k.runFor(3s);
      EXPECT_EQ(k.sys->agentStarts.size(), 1u) << "starts once the marker is gone";
    }
  }
}

// What the system cannot tell holds back as "no one" and "no profile" do,
// and is logged once while it lasts.
TEST(BootKeeper, WhatTheSystemCannotTellIsLoggedOnce) {
  const std::string tokenErr = "WTSQueryUserToken: Access is denied.";
  const std::string profileErr = "GetUserProfileDirectory: Access is denied.";
  keeperCase k;
  k.sys->tokenErr = tokenErr;
  k.runFor(60s);
  EXPECT_EQ(k.timesLogged("launcher: " + tokenErr), 1);
  EXPECT_EQ(k.sys->signInStarts.size(), 1u);  // as with no one signed in
  k.sys->tokenErr.clear();
  k.sys->signedIn = true;
  k.sys->profileErr = profileErr;
  k.runFor(600s);
  EXPECT_TRUE(k.sys->agentStarts.empty());
  EXPECT_EQ(k.timesLogged("launcher: " + profileErr), 1);
  k.sys->tokenErr = tokenErr;  // the same failure again after a success
  k.runFor(10s);
  EXPECT_EQ(k.timesLogged("launcher: " + tokenErr), 2);
}

TEST(BootKeeper, AnotherUsersAgentAnsweringIsNoAnswer) {
  keeperCase k;
  k.sys->signedIn = true;
  k.sys->answers = true;
  k.sys->answeringUser = "S-1-5-21-7-1002";
  k.runFor(50s);
  EXPECT_EQ(k.sys->agentStarts.size(), 1u);
}

TEST(BootKeeper, SignInHostKeptWhileNobodyIsSignedIn) {
  keeperCase k;
  k.runFor(3s);
  ASSERT_EQ(k.sys->signInStarts.size(), 1u);
  EXPECT_EQ(k.sys->cmdLines[0],
            "\"C:\\Program Files\\Kelvara\\KelvaraHost.exe\" --signin-host " + quoteArg(k.sys->home));
  EXPECT_TRUE(k.logged("launcher: sign-in host started in session 1"));
  // A user signs in: stopped at the next pass.
  k.sys->signedIn = true;
  k.runFor(2s);
  EXPECT_FALSE(k.sys->signInRunning);
  EXPECT_TRUE(k.logged("launcher: sign-in host stopped (a user signed in)"));
  // Signed out, and the screen moves to another session.
  k.sys->signedIn = false;
  k.runFor(2s);
  ASSERT_TRUE(k.sys->signInRunning);
  k.runFor(2s, 2);
  EXPECT_TRUE(k.logged("launcher: sign-in host stopped (the screen moved to another session)"));
  EXPECT_EQ(k.sys->signInStarts.back().first, 2u);
  // No registration left: stopped, nothing started.
  k.sys->reg.reset();
  k.runFor(10s, 2);
  EXPECT_FALSE(k.sys->signInRunning);
  EXPECT_TRUE(k.logged("launcher: sign-in host stopped (no per-user program known)"));
}

TEST(BootKeeper, SignInHostBacksOffAfterShortRuns) {
  keeperCase k;
  // Each run ends after 5 s: starts 10 s x failures apart, at most 60 s.
  std::vector<std::chrono::seconds> ends;
  auto end = k.clock.now() + 400s;
  auto lastStart = k.clock.now();
  size_t seen = 0;
  while (k.clock.now() < end) {
    if (k.sys->signInStarts.size() != seen) {
      seen = k.sys->signInStarts.size();
      lastStart = k.clock.now();
    }
    if (k.sys->signInRunning && k.clock.now() - lastStart >= 5s) k.sys->signInRunning = false;
    k.clock.advance(k.keeper.tick(1));
  }
  std::vector<std::chrono::seconds> at;
  for (auto& s : k.sys->signInStarts) at.push_back(s.second);
  auto g = gaps(at);
  std::vector<long long> want = {0, 10, 20, 30, 40, 50, 60, 60};
  ASSERT_GE(g.size(), want.size()) << ::testing::PrintToString(g);
  for (size_t i = 1; i < want.size(); i++) {
    EXPECT_GE(g[i], want[i]) << i;
    EXPECT_LE(g[i], want[i] + 2) << i;
  }
  // A run of 20 s or more resets the count: the next start comes at once.
  size_t n = k.sys->signInStarts.size();
  while (k.sys->signInStarts.size() == n) k.clock.advance(k.keeper.tick(1));
  ASSERT_TRUE(k.sys->signInRunning);
  k.runFor(25s);
  k.sys->signInRunning = false;
  size_t before = k.sys->signInStarts.size();
  k.clock.advance(k.keeper.tick(1));
  EXPECT_EQ(k.sys->signInStarts.size(), before + 1);
  EXPECT_EQ(k.keeper.signInFailures(), 0);
}

TEST(BootKeeper, FailedSignInStartsCountToo) {
  keeperCase k;
  k.sys->refuseSignIn = true;
  k.runFor(35s);
  std::vector<std::chrono::seconds> at;
  for (auto& s : k.sys->signInStarts) at.push_back(s.second);
  auto g = gaps(at);
  ASSERT_GE(g.size(), 3u);
  EXPECT_GE(g[1], 10);
  EXPECT_GE(g[2], 20);
  EXPECT_TRUE(k.logged("launcher: sign-in host: CreateProcessAsUser: Access is denied."));
}

TEST(BootKeeper, NoConsoleSessionWaits) {
  keeperCase k;
  EXPECT_EQ(k.keeper.tick(noSession), 2s);
  EXPECT_TRUE(k.sys->signInStarts.empty());
}

}  // namespace
}  // namespace kv
