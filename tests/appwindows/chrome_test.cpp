// The desktop chrome of window mode on a recording system: the Mac work
// area, the app bars, and the taskbar and Snap changes with their markers.
#include "appwindows/chrome.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "tests/core/testutil.h"

namespace kv {
namespace {

class recordingChrome final : public chromeSystem {
 public:
  int32_t screenWidth() override { return 1920; }
  int32_t screenHeight() override { return 1080; }
  std::vector<hwnd_t> trayWindows() override { return bars; }
  uint32_t taskbarState(hwnd_t) override { return state; }
  void setTaskbarState(hwnd_t w, uint32_t s) override {
    state = s;
    log.push_back("state " + std::to_string(w) + " " + std::to_string(s));
  }
  void showTaskbar(hwnd_t w, bool show) override { log.push_back((show ? "show " : "hide ") + std::to_string(w)); }
  bool snapOn() override { return snap; }
  result<void> setSnap(bool on) override {
    snap = on;
    log.push_back(on ? "snap on" : "snap off");
    return {};
  }
  result<void> enableTransparency() override {
    log.push_back("transparency on");
    return {};
  }
  result<void> startAppBarThread(std::function<void()>) override {
    log.push_back("app-bar thread");
    return {};
  }
  result<void> applyAppBars(const edgeWidths& w) override {
    log.push_back("bars " + std::to_string(w.left) + " " + std::to_string(w.top) + " " + std::to_string(w.right) + " " +
                  std::to_string(w.bottom));
    return {};
  }
  std::vector<std::string> take() { return std::exchange(log, {}); }

  std::vector<hwnd_t> bars{10, 20};
  uint32_t state = 2;  // always on top, not auto-hiding
  bool snap = true;
  std::vector<std::string> log;
};

class Chrome : public ::testing::Test {
 protected:
  std::string marker(const std::filesystem::path& p) {
    auto r = readFile(p, 64);
    return r ? *r : "(none)";
  }
  testing::tempDir dir{"chrome"};
  std::shared_ptr<recordingChrome> owned = std::make_shared<recordingChrome>();
  recordingChrome& sys = *owned;
  desktopChrome c{dir.path(), owned};
};

TEST_F(Chrome, TheMacWorkAreaAndItsEdges) {
  c.setWorkArea("0, 25,0,80");
  EXPECT_EQ(c.workArea(), (winRect{0, 25, 1920, 1000}));
  c.appBarPass();
  EXPECT_EQ(sys.take(), (std::vector<std::string>{"app-bar thread", "bars 0 25 0 80"}));
  // Every side within 48 px: the first area stays, and nothing changes.
  c.setWorkArea("0,30,0,90");
  EXPECT_EQ(c.workArea(), (winRect{0, 25, 1920, 1000}));
  c.appBarPass();
  EXPECT_EQ(sys.take(), std::vector<std::string>{});
  for (const char* bad :
       {"0,25,0", "0,-1,0,80", "0,2001,0,80", "0,25,0,80,1", "0,x,0,80", "1000,0,600,0", "", "0,600,0,200"}) {
    c.setWorkArea(bad);
    EXPECT_EQ(c.workArea(), (winRect{0, 25, 1920, 1000})) << bad;
  }
  c.appBarPass();
  EXPECT_EQ(sys.take(), std::vector<std::string>{});
  c.setWorkArea("0,100,0,80");  // the top moved 75 px: a new area
  EXPECT_EQ(c.workArea(), (winRect{0, 100, 1920, 1000}));
  c.reserveEdges({});
  c.appBarPass();
  EXPECT_EQ(sys.take(), std::vector<std::string>{"bars 0 0 0 0"});
}

TEST_F(Chrome, HideThenRestoreKeepsTheUsersTaskbarState) {
  c.hideTaskbar();
  EXPECT_EQ(sys.take(), (std::vector<std::string>{"state 10 1", "hide 10", "hide 20", "snap off"}));
  EXPECT_EQ(marker(c.taskbarMarker()), "2");
  EXPECT_EQ(marker(c.taskbarOwnFile()), "2");
  EXPECT_EQ(marker(c.snapMarker()), "1");
  // Again in window mode: the first record stays.
  c.hideTaskbar();
  EXPECT_EQ(marker(c.taskbarMarker()), "2");
  sys.take();
  c.restoreTaskbar();
  EXPECT_EQ(sys.take(), (std::vector<std::string>{"app-bar thread", "snap on", "state 10 2", "show 10", "show 20"}));
  EXPECT_EQ(marker(c.taskbarMarker()), "(none)");
  EXPECT_EQ(marker(c.snapMarker()), "(none)");
  EXPECT_EQ(marker(c.taskbarOwnFile()), "2");  // kept
  // Back to normal: nothing more to undo.
  c.restoreTaskbar();
  EXPECT_EQ(sys.take(), std::vector<std::string>{});
}

TEST_F(Chrome, MarkersLeftByACrashAreUndoneAtTheNextRestore) {
  struct row {
    const char* name;
    uint32_t state;                  // the taskbar when hideTaskbar first runs
    std::optional<std::string> own;  // "taskbar-own" left from before
    std::string recorded;
  } rows[] = {
      {"auto-hiding, no record of its own: 0", 3, std::nullopt, "0"},
      {"auto-hiding, with its own record", 3, "2", "2"},
      {"auto-hiding, its own record unreadable as a number: as it is", 3, "x", "3"},
  };
  for (const auto& r : rows) {
    std::filesystem::remove(c.taskbarMarker());
    std::filesystem::remove(c.taskbarOwnFile());
    if (r.own) {
      ASSERT_TRUE(writeFilePrivate(c.taskbarOwnFile(), *r.own));
    }
    sys.state = r.state;
    c.hideTaskbar();
    EXPECT_EQ(marker(c.taskbarMarker()), r.recorded) << r.name;
  }
  // A new process: restore puts the recorded state back, and the Snap and
  // transparency markers are acted on too.
  ASSERT_TRUE(writeFilePrivate(c.transparencyMarker(), ""));
  auto fresh = std::make_shared<recordingChrome>();
  desktopChrome after(dir.path(), fresh);
  after.restoreTaskbar();
  EXPECT_EQ(fresh->take(), (std::vector<std::string>{"app-bar thread", "transparency on", "snap on", "state 10 3",
                                                     "show 10", "show 20"}));
  EXPECT_EQ(marker(c.transparencyMarker()), "(none)");
}

TEST_F(Chrome, WithoutATaskbarOrSnap) {
  sys.bars = {};
  sys.snap = false;
  c.hideTaskbar();
  EXPECT_EQ(sys.take(), std::vector<std::string>{});
  EXPECT_EQ(marker(c.taskbarMarker()), "(none)");
  c.snapOff();  // already off: no marker, so restoring leaves it off
  EXPECT_EQ(marker(c.snapMarker()), "(none)");
  ASSERT_TRUE(writeFilePrivate(c.taskbarMarker(), "2"));
  c.restoreTaskbar();
  EXPECT_EQ(sys.take(), std::vector<std::string>{"app-bar thread"});
  EXPECT_EQ(marker(c.taskbarMarker()), "(none)");  // removed all the same
}

}  // namespace
}  // namespace kv
