#include "appwindows/gamemode.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_desktop.h"
#include "tests/support/log_capture.h"

namespace kv {
namespace {

TEST(Games, NativeGamesAndAntiCheat) {
  EXPECT_EQ(nativeGame("  CS2.EXE "), "relative");
  EXPECT_EQ(nativeGame("League of Legends.exe"), "absolute");
  EXPECT_EQ(nativeGame("leagueclientux.exe"), "");
  EXPECT_EQ(nativeGame("cs2"), "");
  for (const char* yes : {"easyanticheat.exe", "easyanticheat_eos.exe", "beservice_x64.exe", "battleye launcher.exe",
                          "easyanticheat_setup.exe", "game_eac.exe", "shooter_be.exe", "faceit-anticheat.exe"})
    EXPECT_TRUE(antiCheatProcess(yes)) << yes;
  for (const char* no : {"eac.exe", "game_eac.dll", "be.exe", "code.exe", "xbattleye.exe"})
    EXPECT_FALSE(antiCheatProcess(no)) << no;
}

class fakeDetector final : public gameDetector {
 public:
  result<int> queryUserNotificationState() override {
    std::lock_guard lk(mu);
    if (state < 0) return fail("no state");
    return state;
  }
  std::set<std::string> runningProcessNames() override {
    std::lock_guard lk(mu);
    scans++;
    return names;
  }
  std::optional<std::string> foregroundCoversMonitor() override {
    std::lock_guard lk(mu);
    return covering;
  }
  std::mutex mu;
  int state = 1;
  std::set<std::string> names;
  std::optional<std::string> covering;
  int scans = 0;
};

// Counts the streams closed and records the priority changes.
struct countingEffects : gameModeEffects {
  countingEffects(int& closed, std::vector<bool>& priority) : closed(closed), priority(priority) {}
  void closeStreams() override { closed++; }
  void cancelMacViewers() override {}
  void setBelowNormal(bool below) override { priority.push_back(below); }
  int& closed;
  std::vector<bool>& priority;
};

class GameMode : public ::testing::Test {
 protected:
  GameMode() { logToStderr(false); }
  std::vector<std::string> logged() { return caught.lines(); }

  test::logCapture caught{test::logCapture::containing("game mode:")};
  int closed = 0;
  std::vector<bool> priority;
  gameMode mode{std::make_unique<countingEffects>(closed, priority)};
  fakeDetector det;
  gameModeDetector detector{mode, det};
};

TEST_F(GameMode, EnteringTwiceOnlyReplacesTheReason) {
  mode.enter("Fullscreen game: cs2.exe");
  mode.enter("Anti-cheat running: game_eac.exe");
  EXPECT_TRUE(mode.active());
  EXPECT_EQ(mode.state().reason(), "Anti-cheat running: game_eac.exe");
  EXPECT_EQ(closed, 1);
  mode.leave();
  mode.leave();
  EXPECT_FALSE(mode.active());
  EXPECT_EQ(mode.state().reason(), "");
  EXPECT_EQ(priority, (std::vector<bool>{true, false}));
  auto l = logged();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NE(l[0].find("game mode: ON — Fullscreen game: cs2.exe"), std::string::npos);
  EXPECT_NE(l[1].find("game mode: OFF — resuming normal operation"), std::string::npos);
}

TEST_F(GameMode, EnterAndLeaveFromTwoThreadsDoTheWorkOncePerChange) {
  std::thread a([&] {
    for (int i = 0; i < 200; i++) mode.enter("a");
  });
  std::thread b([&] {
    for (int i = 0; i < 200; i++) mode.enter("b");
  });
  a.join();
  b.join();
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(priority, std::vector<bool>{true});
}

TEST_F(GameMode, DetectorPasses) {
  // Each row: what the system shows, the pass, and the state after it.
  struct row {
    int state;
    std::optional<std::string> covering;
    std::set<std::string> names;
    bool setting;
    bool slow;
    bool active;
    const char* reason;
  };
  const std::optional<std::string> none;
  const row rows[] = {
      // The first pass scans; nothing found.
      {1, none, {}, true, false, false, ""},
      {3, none, {}, true, false, true, "Fullscreen game detected (D3D)"},
      {2, std::string("vlc.exe"), {}, true, false, true, "Fullscreen app: vlc.exe"},
      // A full-screen window without the busy state counts only for a native game.
      {1, std::string("vlc.exe"), {}, true, false, true, "Fullscreen app: vlc.exe"},  // miss 1
      {1, std::string("dota2.exe"), {}, true, false, true, "Fullscreen game: dota2.exe"},
      {1, none, {}, true, false, true, "Fullscreen game: dota2.exe"},  // miss 1
      {1, none, {}, true, false, true, "Fullscreen game: dota2.exe"},  // miss 2
      {1, none, {}, true, false, false, ""},                           // miss 3: off
      // An anti-cheat process is only seen by a scan, on the slow tick.
      {1, none, {"shooter_EAC.exe"}, true, false, false, ""},
      {1, none, {"game_eac.exe"}, true, true, true, "Anti-cheat running: game_eac.exe"},
      // It keeps game mode on until a scan no longer finds it.
      {1, none, {}, true, false, true, "Anti-cheat running: game_eac.exe"},
      {1, none, {}, true, false, true, "Anti-cheat running: game_eac.exe"},
      {1, none, {}, true, false, true, "Anti-cheat running: game_eac.exe"},
      {1, none, {}, true, true, true, "Anti-cheat running: game_eac.exe"},   // scan: gone, miss 1
      {1, none, {}, true, false, true, "Anti-cheat running: game_eac.exe"},  // miss 2
      {-1, none, {}, true, false, false, ""},  // a failing query is no full screen; miss 3
      // The setting off leaves at once.
      {3, none, {}, true, false, true, "Fullscreen game detected (D3D)"},
      {3, none, {}, false, false, false, ""},
  };
  int i = 0;
  for (const auto& r : rows) {
    {
      std::lock_guard lk(det.mu);
      det.state = r.state;
      det.covering = r.covering;
      det.names = r.names;
    }
    detector.pass(r.setting, r.slow);
    EXPECT_EQ(mode.active(), r.active) << "row " << i;
    EXPECT_EQ(mode.state().reason(), r.reason) << "row " << i;
    i++;
  }
}

TEST_F(GameMode, TurningTheSettingOffForgetsTheAntiCheatFinding) {
  det.names = {"easyanticheat.exe"};
  detector.pass(true, true);
  EXPECT_TRUE(mode.active());
  det.names.clear();
  detector.settingOff();
  EXPECT_FALSE(mode.active());
  // Back on: no old finding keeps it on; the next pass scans afresh.
  detector.pass(true, false);
  EXPECT_FALSE(mode.active());
}

TEST(GameModeTicks, OneAndFiveSecondTickersEachMakeAPass) {
  const steadyTime t0{};
  passSchedule s(t0);
  using std::chrono::milliseconds;
  EXPECT_EQ(s.next(), t0 + milliseconds(1000));
  EXPECT_TRUE(s.due(t0 + milliseconds(999)).empty());
  EXPECT_EQ(s.due(t0 + milliseconds(1000)), std::vector<bool>{false});
  for (int i = 2; i <= 4; i++) EXPECT_EQ(s.due(t0 + milliseconds(i * 1000)), std::vector<bool>{false});
  EXPECT_EQ(s.due(t0 + milliseconds(5000)), (std::vector<bool>{false, true}));  // both at 5 s
  // Fallen behind by seconds: each ticker fires once and starts over.
  EXPECT_EQ(s.due(t0 + milliseconds(17500)), (std::vector<bool>{false, true}));
  EXPECT_EQ(s.next(), t0 + milliseconds(18500));
}

TEST_F(GameMode, LoopPassesOnTheClock) {
  fakeClock clock;
  det.names = {"x_be.exe"};
  std::atomic<int> passes{0};
  std::jthread loop([&](std::stop_token st) {
    detector.loop(clock, st, [&] {
      passes++;
      return true;
    });
  });
  EXPECT_TRUE(test::eventually([&] { return mode.active(); },
                               [&] {
                                 clock.advance(std::chrono::milliseconds(200));
                                 std::this_thread::sleep_for(std::chrono::milliseconds(2));
                               }));
  EXPECT_EQ(mode.state().reason(), "Anti-cheat running: x_be.exe");
  loop.request_stop();
}

class GameWindows : public ::testing::Test {
 protected:
  GameWindows() {
    d.windows.reserve(16);
    d.addProcess(1, "C:\\Games\\cs2.exe");
    d.addProcess(2, "C:\\Riot\\League of Legends.exe");
    d.addProcess(3, "C:\\Riot\\LeagueClientUx.exe");
    d.addProcess(4, "C:\\Apps\\code.exe");
  }
  fakeWindow& addWindow(hwnd_t id, uint32_t pid) { return d.add(id, pid); }
  fakeDesktop d;
  windowScanner scanner{d};
  gameWindows games{scanner};
};

TEST_F(GameWindows, CurrentGameAndCaptureTarget) {
  addWindow(40, 4);
  d.fg = 40;
  EXPECT_EQ(games.currentGame(), "");
  addWindow(30, 3);
  EXPECT_EQ(games.currentGame(), "leagueclientux.exe");
  addWindow(20, 2).iconic = true;
  EXPECT_EQ(games.currentGame(), "leagueclientux.exe");  // a minimised game doesn't count
  d.windows.back().iconic = false;
  EXPECT_EQ(games.currentGame(), "league of legends.exe");
  addWindow(10, 1);
  d.fg = 10;
  EXPECT_EQ(games.currentGame(), "cs2.exe");
  EXPECT_EQ(games.foregroundGame().window, 10u);

  // The target is captured while it is in front (or owns the front window
  // within three steps), else only while the Mac's viewer is active.
  addWindow(11, 1).owner = 10;
  addWindow(12, 1).owner = 11;
  addWindow(13, 1).owner = 12;
  addWindow(14, 1).owner = 13;
  d.fg = 13;
  EXPECT_EQ(games.gameCaptureTarget(10, false), 10u);
  d.fg = 14;
  EXPECT_EQ(games.gameCaptureTarget(10, false), 0u);
  EXPECT_EQ(games.gameCaptureTarget(10, true), 10u);
  d.windows[3].iconic = true;  // window 10
  EXPECT_EQ(games.gameCaptureTarget(10, true), 0u);
  EXPECT_EQ(games.gameCaptureTarget(0, true), 0u);
}

TEST_F(GameWindows, WatcherAnnouncesEachGameWindowOnce) {
  fakeClock clock;
  bool reachable = false, riot = false, sends = true;
  std::vector<std::string> sent;
  struct fakeMac : gameWatchNeighbours {
    fakeMac(bool& reachable, bool& riot, bool& sends, std::vector<std::string>& sent)
        : reachable(reachable), riot(riot), sends(sends), sent(sent) {}
    bool macReachable() override { return reachable; }
    bool riotLauncherStreamed() override { return riot; }
    bool announce(const std::string& exe) override {
      sent.push_back(exe);
      return sends;
    }
    bool &reachable, &riot, &sends;
    std::vector<std::string>& sent;
  };
  gameWatcher w(clock, &games, std::make_unique<fakeMac>(reachable, riot, sends, sent));
  addWindow(10, 1);
  d.fg = 10;
  w.tick();
  EXPECT_TRUE(sent.empty());  // no Mac to tell
  reachable = true;
  w.tick();
  EXPECT_EQ(sent, std::vector<std::string>{"cs2.exe"});
  clock.advance(std::chrono::seconds(5));
  w.tick();
  EXPECT_EQ(sent.size(), 1u);  // the same window
  d.windows.clear();
  addWindow(15, 1);  // the game again, in a new window
  d.fg = 15;
  w.tick();
  EXPECT_EQ(sent.size(), 2u);
  // A failed announcement is retried after the quiet time.
  d.windows.clear();
  addWindow(30, 3);
  d.fg = 0;
  riot = true;
  sends = false;
  clock.advance(std::chrono::seconds(5));
  w.tick();
  w.tick();
  EXPECT_EQ(sent.size(), 3u);
  clock.advance(std::chrono::seconds(3));
  w.tick();
  EXPECT_EQ(sent, (std::vector<std::string>{"cs2.exe", "cs2.exe", "leagueclientux.exe", "leagueclientux.exe"}));
}

}  // namespace
}  // namespace kv
