#include "appwindows/watcher.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "base/json.h"
#include "tests/support/fake_desktop.h"

namespace kv {
namespace {

using std::chrono::milliseconds;

constexpr uint32_t appPid = 10, otherPid = 20;

// The watcher's decisions over a table of windows, the classifier's real
// scan of it, and a time the test sets for each tick.
class Watch : public ::testing::Test {
 protected:
  Watch() {
    d.windows.reserve(64);
    d.addProcess(appPid, "C:\\Apps\\Notes.exe");
    d.addProcess(otherPid, "C:\\Apps\\Paint.exe");
  }
  fakeWindow& win(hwnd_t id, uint32_t pid = appPid) { return d.add(id, pid); }
  fakeWindow& find(hwnd_t id) {
    for (auto& w : d.windows) {
      if (w.id == id) return w;
    }
    throw std::runtime_error("no window");
  }
  void destroy(hwnd_t id) {
    std::erase_if(d.windows, [id](const fakeWindow& w) { return w.id == id; });
  }
  void start(const std::string& match = "notes", bool reconnect = false) {
    std::set<hwnd_t> snap;
    if (match != "*") {
      for (const auto& w : scanner.scanAppWindows("*", false).windows) snap.insert(w.ID);
    }
    core = std::make_unique<appWatchCore>(scanner, match, reconnect, t0, snap);
  }
  steadyTime time(int ms) const { return t0 + milliseconds(ms); }
  // One tick at ms after the start; the list sent, when one was, is kept.
  watchActions at(int ms) {
    watchInput in;
    in.now = time(ms);
    in.foreground = d.fg;
    in.scan = scanner.scanAppWindows(core->match(), false);
    in.dragging = dragging;
    in.otherViewerFocused = otherFocused;
    in.legacyWindowUI = legacy;
    in.gameSession = gameSession;
    in.gameTarget = gameTarget;
    in.secure = secure;
    in.ownsDesktop = secure && owns;
    in.gameCapture = gameCapture;
    in.macWorkArea = macArea;
    in.takeCloseRequest = [this](hwnd_t w) -> std::optional<steadyTime> {
      auto it = closeRequests.find(w);
      if (it == closeRequests.end()) return std::nullopt;
      steadyTime t = it->second;
      closeRequests.erase(it);
      return t;
    };
    in.streamedWindow = [this](hwnd_t w) { return streamed.count(w) > 0; };
    in.preview = std::exchange(preview, std::nullopt);
    watchActions a = core->tick(std::move(in));
    if (a.list) sent = *parseJSON(*a.list);
    if (a.gameTarget) gameTarget = *a.gameTarget;
    return a;
  }
  // The ids of the last list sent, in order.
  std::vector<hwnd_t> ids() const {
    std::vector<hwnd_t> out;
    for (const auto& w : sent["w"]) out.push_back(w["id"].get<hwnd_t>());
    return out;
  }
  json entry(hwnd_t id) const {
    for (const auto& w : sent["w"]) {
      if (w["id"].get<hwnd_t>() == id) return w;
    }
    return json();
  }

  fakeDesktop d;
  windowScanner scanner{d};
  steadyTime t0 = steadyTime{} + std::chrono::hours(5);
  std::unique_ptr<appWatchCore> core;
  std::map<hwnd_t, steadyTime> closeRequests;
  std::set<hwnd_t> streamed;
  std::optional<previewResult> preview;
  bool dragging = false, otherFocused = false, legacy = false, gameSession = false, secure = false, owns = false,
       gameCapture = false;
  hwnd_t gameTarget = 0;
  winRect macArea;
  json sent;
};

TEST(WatchHelpers, FnvAndFits) {
  EXPECT_EQ(fnv1a64(""), 14695981039346656037ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);

  const winRect area{0, 25, 1920, 1000};
  struct {
    winRect vis, outer;
    std::optional<winRect> want;
  } mac[] = {
      // Borders of 7 px kept on the sides and at the bottom.
      {{0, 0, 1920, 1080}, {-7, 0, 1927, 1087}, winRect{-7, 25, 1927, 1007}},
      {{0, 25, 1920, 1000}, {-7, 25, 1927, 1007}, std::nullopt},   // already there
      {{2000, 0, 2500, 400}, {1993, 0, 2507, 407}, std::nullopt},  // not on it
  };
  for (const auto& c : mac) EXPECT_EQ(fitToMacArea(c.vis, c.outer, area), c.want);
  EXPECT_EQ(fitToMacArea({0, 0, 10, 10}, {0, 0, 10, 10}, winRect{}), std::nullopt);

  const winRect work{0, 0, 1920, 1040};
  struct {
    winRect vis, outer;
    std::optional<winRect> want;
  } into[] = {
      {{100, 100, 900, 700}, {93, 100, 907, 707}, std::nullopt},
      // Off the right edge: moved left; too high: shrunk to the work area.
      {{1500, -50, 2300, 1150}, {1493, -50, 2307, 1157}, winRect{1113, 0, 1927, 1047}},
      {{-300, 10, 200, 300}, {-307, 10, 207, 307}, winRect{-7, 10, 507, 307}},
  };
  for (const auto& c : into) EXPECT_EQ(fitIntoWorkArea(c.vis, c.outer, work), c.want);
}

TEST_F(Watch, ListIsSentFirstThenOnlyWhenItChanges) {
  win(1);
  start();
  auto a = at(0);
  ASSERT_TRUE(a.list);
  EXPECT_EQ(sent["dw"], 1920);
  EXPECT_TRUE(sent["run"].get<bool>());
  EXPECT_FALSE(sent.contains("dx"));
  EXPECT_EQ(ids(), std::vector<hwnd_t>{1});
  EXPECT_FALSE(at(16).list);
  EXPECT_FALSE(at(32).list);
  find(1).frame = winRect{150, 100, 950, 700};
  ASSERT_TRUE(at(48).list);
  EXPECT_EQ(entry(1)["x"], 150);
  EXPECT_FALSE(at(64).list);
}

TEST_F(Watch, TransientsAreHeldBackAndKeptByTheirCounters) {
  win(1);
  start();
  at(0);
  auto& tip = win(2);
  tip.owner = 1;
  tip.cls = "tooltips_class32";
  tip.style = ws::popup;
  tip.frame = winRect{200, 200, 300, 230};
  auto& menu = win(3);
  menu.cls = "#32768";
  menu.style = ws::popup;
  menu.frame = winRect{300, 300, 400, 500};

  at(10);
  EXPECT_EQ(ids(), (std::vector<hwnd_t>{1, 3}));  // a menu from its first scan
  EXPECT_EQ(entry(3)["o"], 1);
  EXPECT_EQ(entry(3)["k"], "menu");
  auto a = at(20);
  EXPECT_EQ(ids(), (std::vector<hwnd_t>{1, 2, 3}));  // a tip from its second
  EXPECT_TRUE(a.needsDesktopRegion);

  // Gone from the desktop: kept for three more scans, then dropped.
  destroy(2);
  destroy(3);
  for (int i = 1; i <= 3; i++) {
    at(20 + 10 * i);
    EXPECT_EQ(ids().size(), 3u) << i;
  }
  a = at(60);
  EXPECT_EQ(ids(), std::vector<hwnd_t>{1});
  EXPECT_FALSE(a.needsDesktopRegion);

  // A tip seen on one scan only never shows.
  auto& blink = win(4);
  blink.owner = 1;
  blink.cls = "tooltips_class32";
  blink.style = ws::popup;
  EXPECT_FALSE(at(70).list);
  destroy(4);
  for (int i = 1; i <= 5; i++) EXPECT_FALSE(at(70 + 10 * i).list);
}

TEST_F(Watch, WindowsTheMacClosedComeBackOnlyWhenTheyLiveOnHidden) {
  win(1);
  win(2);
  start();
  at(0);
  // Closed on the Mac, destroyed at once: never listed again.
  closeRequests[2] = time(100);
  destroy(2);
  at(150);
  EXPECT_EQ(ids(), std::vector<hwnd_t>{1});
  for (int ms : {1000, 1700, 3000}) {
    auto a = at(ms);
    EXPECT_TRUE(a.logs.empty());
  }
  EXPECT_EQ(ids(), std::vector<hwnd_t>{1});

  // Closed on the Mac, still alive hidden: back as minimised and hidden
  // after 1.5 s, with the tray line.
  closeRequests[1] = time(3000);
  find(1).visible = false;
  at(3100);
  EXPECT_TRUE(ids().empty());
  EXPECT_FALSE(sent["run"].get<bool>());  // its windows have all gone
  EXPECT_TRUE(at(4500).logs.empty());
  auto a = at(4700);
  EXPECT_EQ(a.logs, std::vector<std::string>{"app: 1 went to the tray; kept in the Dock"});
  EXPECT_EQ(ids(), std::vector<hwnd_t>{1});
  EXPECT_TRUE(entry(1)["m"].get<bool>());
  EXPECT_TRUE(entry(1)["hid"].get<bool>());
  // It stays while it stays hidden, and is listed plainly when it shows.
  at(6000);
  EXPECT_EQ(ids(), std::vector<hwnd_t>{1});
  find(1).visible = true;
  at(6100);
  EXPECT_FALSE(entry(1).contains("hid"));
}

TEST_F(Watch, AnAppHidingToTheTrayKeepsItsWindowAtOnce) {
  win(1);
  start();
  at(0);
  find(1).visible = false;
  at(16);
  EXPECT_EQ(ids(), std::vector<hwnd_t>{1});
  EXPECT_TRUE(entry(1)["m"].get<bool>());
  EXPECT_TRUE(entry(1)["hid"].get<bool>());
  // Minimised by itself: minimised, not hidden, with the restored frame.
  auto& b = win(2);
  at(32);
  b.iconic = true;
  b.restored = winRect{10, 20, 410, 320};
  at(48);
  EXPECT_TRUE(entry(2)["m"].get<bool>());
  EXPECT_FALSE(entry(2).contains("hid"));
  EXPECT_EQ(entry(2)["x"], 10);
}

TEST_F(Watch, ADragFreezesTheMainWindowsFlags) {
  auto& w = win(1);
  start();
  at(0);
  dragging = true;
  w.zoomed = true;
  w.frame = winRect{0, 0, 1920, 1040};
  at(16);
  EXPECT_EQ(entry(1)["w"], 1920);
  EXPECT_FALSE(entry(1).contains("zoomed"));
  EXPECT_FALSE(entry(1).contains("fit"));
  dragging = false;
  at(32);
  EXPECT_TRUE(entry(1)["zoomed"].get<bool>());
  EXPECT_TRUE(entry(1)["fit"].get<bool>());
}

TEST_F(Watch, LaunchAndRestoreOnceAfterASecond) {
  struct {
    std::string match;
    bool reconnect, launches;
  } cases[] = {
      {"notes", false, true}, {"notes", true, false},    {"notes,paint", false, false},
      {"*", false, false},    {"cs2.exe", false, false},
  };
  for (const auto& c : cases) {
    start(c.match, c.reconnect);
    if (c.match == "*") d.windows.clear();
    int launches = 0;
    for (int ms = 0; ms <= 3000; ms += 100) {
      auto a = at(ms);
      if (a.launchApp) {
        launches++;
        EXPECT_GT(ms, 1000) << c.match;
      }
      EXPECT_FALSE(a.restoreApp);
    }
    EXPECT_EQ(launches, c.launches ? 1 : 0) << c.match << " " << c.reconnect;
  }

  // Running with nothing to list (its one window hidden): restored once, not started.
  for (bool reconnect : {false, true}) {
    d.windows.clear();
    win(1).visible = false;
    start("notes", reconnect);
    int restores = 0, launches = 0;
    for (int ms = 0; ms <= 3000; ms += 100) {
      auto a = at(ms);
      restores += a.restoreApp;
      launches += a.launchApp;
    }
    EXPECT_EQ(restores, reconnect ? 0 : 1);
    EXPECT_EQ(launches, 0);
  }
}

TEST_F(Watch, AMinimisedAppIsRestoredOnceUnlessReconnecting) {
  for (bool reconnect : {false, true}) {
    d.windows.clear();
    auto& w = win(1);
    w.iconic = true;
    w.restored = winRect{100, 100, 900, 700};
    start("notes", reconnect);
    auto a = at(0);
    EXPECT_EQ(a.restoreMinimised.has_value(), !reconnect);
    if (!reconnect) {
      EXPECT_EQ(a.logs, std::vector<std::string>{"app: restored minimised 1 for the Mac"});
    }
    EXPECT_FALSE(at(16).restoreMinimised);
  }
}

TEST_F(Watch, PreviewsArePacedAndSentOnlyWhenThePictureChanged) {
  win(1);
  auto& dlg = win(2);
  dlg.owner = 1;
  dlg.cls = "#32770";
  dlg.frame = winRect{300, 300, 700, 500};
  start();
  const std::string jpeg = std::string(8, '\x02') + "picture";
  std::vector<int> starts;
  int sends = 0;
  for (int ms = 0; ms <= 60000; ms += 10) {
    auto a = at(ms);
    if (a.sendPreview) {
      sends++;
      EXPECT_EQ(a.sendPreview->payload, jpeg);
      core->previewQueued(a.sendPreview->id, a.sendPreview->hash);
    }
    if (a.startPreview) {
      EXPECT_EQ(a.startPreview->ID, 2u);
      starts.push_back(ms);
      preview = previewResult{2, jpeg};  // answers by the next tick
    }
  }
  EXPECT_EQ(sends, 1);
  ASSERT_GT(starts.size(), 95u);
  EXPECT_EQ(starts[0], 0);
  EXPECT_EQ(starts[1] - starts[0], 100);
  // The gap after the n-th preview: 100 ms for the first 30, 500 ms up to
  // 90, then 2 s.
  EXPECT_EQ(starts[30] - starts[29], 100);
  EXPECT_EQ(starts[31] - starts[30], 500);
  EXPECT_EQ(starts[90] - starts[89], 500);
  EXPECT_EQ(starts[91] - starts[90], 2000);

  // A changed picture is sent; a full queue leaves the hash so it is sent again.
  preview.reset();
  int t = 61000;
  auto next = [&] {
    for (;; t += 10) {
      if (auto a = at(t); a.startPreview) return;
    }
  };
  next();
  preview = previewResult{2, std::string(8, '\x02') + "other"};
  auto a = at(t += 10);
  ASSERT_TRUE(a.sendPreview);  // not queued
  next();
  preview = previewResult{2, std::string(8, '\x02') + "other"};
  EXPECT_TRUE(at(t += 10).sendPreview);
}

TEST_F(Watch, APreviewThatDoesNotAnswerIsGivenUp) {
  win(1);
  auto& pop = win(2);
  pop.owner = 1;
  pop.frame = winRect{300, 300, 700, 500};
  start();
  ASSERT_TRUE(at(0).startPreview);
  EXPECT_FALSE(at(1000).abandonPreview);
  EXPECT_TRUE(at(1010).abandonPreview);
  // A late answer is not read; the next try comes 5 s later.
  preview = previewResult{2, std::string(8, '\x02') + "late"};
  for (int ms = 1020; ms < 6010; ms += 10) {
    auto a = at(ms);
    EXPECT_FALSE(a.sendPreview || a.startPreview) << ms;
  }
  EXPECT_TRUE(at(6010).startPreview);
  // No previews of windows with their own stream, nor on a secure desktop.
  preview = previewResult{2, ""};
  at(6020);
  streamed.insert(2);
  for (int ms = 6030; ms < 9000; ms += 10) EXPECT_FALSE(at(ms).startPreview);
  streamed.clear();
  secure = true;
  for (int ms = 9000; ms < 10000; ms += 10) EXPECT_FALSE(at(ms).startPreview);
  secure = false;
  EXPECT_TRUE(at(10000).startPreview);
}

TEST_F(Watch, TheSecureDesktopIsListedFirst) {
  win(7);
  d.fg = 7;
  start();
  at(0);
  EXPECT_EQ(sent["active"], 7);
  d.fg = 99;
  secure = true;
  at(16);
  EXPECT_EQ(ids(), std::vector<hwnd_t>{7});  // not the desktop's owner
  EXPECT_EQ(sent["active"], 99);
  owns = true;
  auto a = at(32);
  EXPECT_EQ(ids(), (std::vector<hwnd_t>{1, 7}));
  EXPECT_EQ(sent["w"][0], json::parse(R"({"id":1,"x":0,"y":0,"w":1920,"h":1080,"k":"secure","t":"Windows Security",)"
                                      R"("cx":0,"cy":0,"cw":1920,"ch":1080})"));
  EXPECT_EQ(sent["active"], 1);
  EXPECT_TRUE(a.needsDesktopRegion);
}

TEST_F(Watch, AnotherAppInFrontIsReported) {
  win(1);
  start();
  at(0);
  auto& other = win(2, otherPid);
  d.fg = 2;
  at(100);
  EXPECT_FALSE(sent.contains("new"));  // the last check was 100 ms ago
  at(400);
  EXPECT_EQ(sent["new"], "paint.exe");
  // A drag clears it.
  dragging = true;
  at(416);
  EXPECT_FALSE(sent.contains("new"));
  (void)other;
}

TEST_F(Watch, FitsMaximisedWindowsToTheMacAreaAtMostOnceASecond) {
  macArea = winRect{0, 25, 1920, 1000};
  auto& w = win(1);
  w.zoomed = true;
  w.frame = winRect{0, 0, 1920, 1040};
  auto& off = win(2);
  off.frame = winRect{1500, 100, 2300, 600};
  start();
  auto a = at(0);
  ASSERT_EQ(a.placements.size(), 2u);
  EXPECT_EQ(a.placements[0].id, 1u);
  EXPECT_EQ(a.placements[0].outer, (winRect{-7, 25, 1927, 1007}));
  EXPECT_EQ(a.placements[1].id, 2u);
  EXPECT_EQ(a.placements[1].outer, (winRect{1113, 100, 1927, 607}));
  EXPECT_EQ(a.logs, std::vector<std::string>{"app: fitted 2 into the work area"});
  // The app puts them back: the maximised one is fitted again after 1 s,
  // the other is left where it is now.
  EXPECT_TRUE(at(500).placements.empty());
  auto b = at(1100);
  ASSERT_EQ(b.placements.size(), 1u);
  EXPECT_EQ(b.placements[0].id, 1u);
}

TEST_F(Watch, ScansEveryTickOnlyWhileTheAppIsInFront) {
  win(1);
  win(2, otherPid);
  d.fg = 2;
  start();
  EXPECT_TRUE(core->scanDue(time(0), 2));  // the foreground changed
  at(0);
  EXPECT_FALSE(core->scanDue(time(16), 2));
  EXPECT_FALSE(core->scanDue(time(32), 2));
  EXPECT_TRUE(core->scanDue(time(48), 2));
  at(48);
  EXPECT_TRUE(core->scanDue(time(64), 1));  // changed, and the app's
  at(64);
  EXPECT_TRUE(core->scanDue(time(80), 1));
}

TEST_F(Watch, TheGameTargetFollowsTheGamesWindowInFront) {
  d.addProcess(30, "C:\\Games\\cs2.exe");
  win(5, 30);
  win(6, 30);
  gameSession = true;
  start("cs2.exe");
  at(0);
  EXPECT_EQ(gameTarget, 5u);
  d.fg = 6;
  at(16);
  EXPECT_EQ(gameTarget, 6u);
  d.fg = 0;
  at(32);
  EXPECT_EQ(gameTarget, 6u);
  d.windows.clear();
  at(48);
  EXPECT_EQ(gameTarget, 0u);
}

TEST_F(Watch, LegacyWindowUIKeepsTheAppOnTopUnlessAnotherViewerHasFocus) {
  win(1);
  legacy = true;
  start();
  auto a = at(0);
  EXPECT_EQ(a.topmost, topmostAction::apply);
  ASSERT_EQ(a.topmostList.size(), 1u);
  otherFocused = true;
  EXPECT_EQ(at(16).topmost, topmostAction::restore);
  legacy = false;
  EXPECT_EQ(at(32).topmost, topmostAction::none);
}

// ---- Starting an app that is not running.

TEST(LaunchApp, TriesTheStartMenuThenTheExactProgramFile) {
  fakeDesktop d;
  windowScanner scanner{d};
  windowKit kit{scanner, d};
  // Records each start route it is asked for.
  struct recordingLauncher final : appLauncher {
    std::vector<std::string> calls;
    bool remembered = false;
    std::string file;
    bool startRemembered(const std::string& n) override {
      calls.push_back("remembered " + n);
      return remembered;
    }
    std::string programFile(const std::string& n) override {
      calls.push_back("file " + n);
      return file;
    }
    result<void> openThroughExplorer(const std::string& p) override {
      calls.push_back("open " + p);
      return {};
    }
  } l;
  auto& calls = l.calls;
  launchApp("notes", kit, l);
  EXPECT_EQ(calls, (std::vector<std::string>{"remembered notes", "file notes"}));
  calls.clear();
  l.file = "C:\\Apps\\Notes.exe";
  launchApp("notes", kit, l);
  EXPECT_EQ(calls, (std::vector<std::string>{"remembered notes", "file notes", "open C:\\Apps\\Notes.exe"}));
  calls.clear();
  l.remembered = true;
  launchApp("notes", kit, l);
  EXPECT_EQ(calls, std::vector<std::string>{"remembered notes"});
  calls.clear();
  launchApp("explorer.exe", kit, l);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(d.takeLog(), std::vector<std::string>{"explorer"});
}

}  // namespace
}  // namespace kv
