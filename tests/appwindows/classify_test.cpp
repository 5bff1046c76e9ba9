#include "appwindows/classify.h"

#include <gtest/gtest.h>

#include "tests/support/fake_desktop.h"

namespace kv {
namespace {

constexpr uint32_t appPid = 10, otherPid = 20, explorerPid = 30, framePid = 40, corePid = 41;
constexpr uint32_t plainStyle = ws::caption | ws::sysMenu | ws::thickFrame;

class ScanTest : public ::testing::Test {
 protected:
  ScanTest() {
    d.windows.reserve(64);  // references to added windows stay good
    d.addProcess(appPid, "C:\\Program Files\\Code\\Code.exe");
    d.addProcess(otherPid, "C:\\Apps\\Notes.exe");
    d.addProcess(explorerPid, "C:\\Windows\\explorer.exe");
    d.addProcess(framePid, "C:\\Windows\\System32\\ApplicationFrameHost.exe");
    d.addProcess(corePid, "C:\\Program Files\\WindowsApps\\Calc\\CalculatorApp.exe");
  }
  fakeWindow& win(hwnd_t id, uint32_t pid = appPid) { return d.add(id, pid); }
  std::vector<appWindow> scan(const std::string& match = "code", bool hidden = false) {
    return scanner.scanAppWindows(match, hidden).windows;
  }
  const appWindow* listed(hwnd_t id, const std::string& match = "code", bool hidden = false) {
    last = scan(match, hidden);
    for (auto& a : last) {
      if (a.ID == id) return &a;
    }
    return nullptr;
  }
  fakeDesktop d;
  windowScanner scanner{d};
  std::vector<appWindow> last;
};

TEST(MatchText, HeaderValues) {
  struct {
    std::string header, want;
  } cases[] = {
      {"Code", "code"},
      {"  code.exe , notes ", "code.exe , notes"},
      {" * ", "*"},
      {"C:\\Apps\\code.exe", ""},
      {"code:1", ""},
      {"code,*", ""},
      {"a/b", ""},
      {"", ""},
      {std::string(400, 'a'), std::string(400, 'a')},
      {std::string(401, 'a'), ""},
  };
  for (auto& c : cases) EXPECT_EQ(appModeMatch(c.header), c.want) << c.header.substr(0, 20);
}

TEST(MatchText, PrefixListsAdobeAndTheOpenHelper) {
  struct : openHelperCheck {
    bool launchedByOpenHelper(std::string_view e) const override { return e == "winword"; }
  } launched;
  struct {
    std::string exe, match;
    bool want;
  } cases[] = {
      {"code.exe", "code", true},
      {"codeblocks.exe", "code", true},
      {"code.exe", " notes , code ", true},
      {"code.exe", "notes,,", false},
      {"", "code", false},
      {"code.exe", "*", false},  // "*" is the callers' business
      {"adobe_licensing_wf.exe", "adobe photoshop", true},
      {"creative cloud.exe", "adobeacrobat", true},
      {"adobe crash processor.exe", "photoshop", false},
      {"kelvara-open.exe", "winword", true},
      {"kelvara-open.exe", "excel", false},
  };
  for (auto& c : cases) EXPECT_EQ(matchesAny(c.exe, c.match, launched), c.want) << c.exe << " / " << c.match;
}

// Caption bits against the tool, no-activate, layered, transparent and
// disabled bits of an unowned window: passed over, or listed as which kind.
TEST_F(ScanTest, CaptionBitsAndExtendedStyles) {
  using namespace ws;
  struct {
    uint32_t style, ex;
    std::string want;  // "" = passed over
  } cases[] = {
      {plainStyle, 0, "win"},
      {popup, 0, "win"},
      {popup | border, 0, "win"},
      {popup, wsEx::transparent, ""},
      {popup | border, wsEx::transparent, "win"},  // one caption bit keeps it
      {popup, wsEx::noActivate, "popup"},
      {popup, wsEx::noActivate | wsEx::layered, ""},
      {popup, wsEx::noActivate | wsEx::toolWindow, ""},
      {popup | dlgFrame, wsEx::noActivate | wsEx::toolWindow, "popup"},
      {popup, wsEx::toolWindow, "tool"},
      {popup | caption, wsEx::toolWindow, "win"},  // a whole caption is no tool popup
      {popup | disabled, wsEx::toolWindow | wsEx::layered, ""},
      {popup | border | disabled, wsEx::toolWindow | wsEx::layered, ""},
      {popup | disabled, wsEx::toolWindow, "tool"},
      {0, wsEx::toolWindow, "win"},  // no WS_POPUP: not a tool popup
  };
  int i = 0;
  for (auto& c : cases) {
    d.windows.clear();
    auto& w = win(1);
    w.style = c.style;
    w.exStyle = c.ex;
    w.frame = winRect{100, 100, 400, 300};
    w.outer = w.frame;
    auto* a = listed(1);
    EXPECT_EQ(a ? a->Kind : "", c.want) << "case " << i;
    ++i;
  }
}

TEST_F(ScanTest, FlyoutOfTheForegroundAppStays) {
  auto& main = win(1);
  d.fg = main.id;
  auto& fly = win(2);
  fly.style = ws::popup;
  fly.exStyle = wsEx::noActivate | wsEx::layered;
  fly.frame = winRect{10, 10, 300, 400};
  fly.layered = layeredAttrs{lwaAlpha, 255};
  ASSERT_NE(listed(2), nullptr);
  EXPECT_EQ(listed(2)->Kind, "popup");
  // Covering the whole screen, or of another app in front: passed over.
  d.windows[1].frame = winRect{0, 0, 1920, 1080};
  EXPECT_EQ(listed(2), nullptr);
  d.windows[1].frame = winRect{10, 10, 300, 400};
  d.fg = 0;
  EXPECT_EQ(listed(2), nullptr);
}

TEST_F(ScanTest, InvisibleLayeredWindowsAreNotListed) {
  auto& w = win(1);
  w.exStyle = wsEx::layered;
  w.layered = layeredAttrs{lwaAlpha, 0};
  EXPECT_EQ(listed(1), nullptr);
  d.windows[0].layered = layeredAttrs{1 /* colour key only */, 0};
  EXPECT_NE(listed(1), nullptr);
  d.windows[0].layered = std::nullopt;  // attributes unreadable
  EXPECT_NE(listed(1), nullptr);
}

TEST_F(ScanTest, FitAndFullThresholds) {
  struct {
    uint32_t style, ex;
    winRect frame;
    bool zoomed;
    std::string kind;
    bool fit, full;
  } cases[] = {
      {plainStyle, 0, {3, 3, 1917, 1077}, false, "win", true, false},
      {plainStyle, 0, {5, 5, 1915, 1075}, false, "win", false, false},
      {plainStyle, 0, {5, 0, 1920, 1080}, false, "win", false, false},
      {plainStyle, 0, {-8, -8, 1928, 1088}, false, "win", true, false},
      {plainStyle, 0, {200, 200, 900, 700}, true, "win", true, false},
      {ws::popup, 0, {8, -8, 1912, 1088}, false, "win", false, true},
      {ws::popup, 0, {9, 0, 1920, 1080}, false, "win", false, false},
      {ws::popup, wsEx::toolWindow, {0, 0, 1920, 1080}, false, "win", true, true},  // a tool turned full screen
      {ws::popup | ws::caption, 0, {0, 0, 1920, 1080}, false, "win", true, false},
  };
  int i = 0;
  for (auto& c : cases) {
    d.windows.clear();
    auto& w = win(1);
    w.style = c.style;
    w.exStyle = c.ex;
    w.frame = c.frame;
    w.outer = c.frame;
    w.zoomed = c.zoomed;
    auto* a = listed(1);
    ASSERT_NE(a, nullptr) << i;
    EXPECT_EQ(a->Kind, c.kind) << i;
    EXPECT_EQ(a->Fit, c.fit) << i;
    EXPECT_EQ(a->Full, c.full) << i;
    EXPECT_EQ(a->Zoomed, c.zoomed) << i;
    ++i;
  }
  // Without a known screen size only IsZoomed makes a window fit.
  d.windows.clear();
  win(1).frame = winRect{0, 0, 1920, 1080};
  d.screenW = d.screenH = 0;
  EXPECT_FALSE(listed(1)->Fit);
}

TEST_F(ScanTest, CloakRules) {
  struct {
    std::optional<uint32_t> cloak;
    bool iconic, hidden;
    bool want;
  } cases[] = {
      {0, false, false, true},  {std::nullopt, false, false, true},  // unreadable: not cloaked
      {1, false, false, false}, {2, false, false, false},
      {1, true, false, true},   {2, true, false, false},  // minimised on another desktop
      {4, false, true, true},   {2 | 4, false, true, false},
  };
  int i = 0;
  for (auto& c : cases) {
    d.windows.clear();
    auto& w = win(1);
    w.cloak = c.cloak;
    w.iconic = c.iconic;
    w.visible = !c.iconic && !c.hidden;
    EXPECT_EQ(listed(1, "code", true) != nullptr, c.want) << i;
    ++i;
  }
}

TEST_F(ScanTest, ShellAndExplorerWindows) {
  win(1, explorerPid).cls = "Progman";
  win(2, explorerPid).cls = "Shell_TrayWnd";
  win(3, explorerPid).cls = "CabinetWClass";
  win(4, explorerPid).cls = "SomethingElse";
  auto& owned = win(5, explorerPid);
  owned.cls = "SomethingElse";
  owned.owner = 3;
  win(6, explorerPid).cls = "#32770";
  auto& tray = win(7);  // an app's window owned by the taskbar
  tray.owner = 2;
  win(8, 99);  // a process that can't be opened

  std::set<hwnd_t> ids;
  for (auto& a : scan("explorer.exe")) ids.insert(a.ID);
  EXPECT_EQ(ids, (std::set<hwnd_t>{3, 5, 6}));
  ids.clear();
  auto all = scanner.scanAppWindows("*", false);
  for (auto& a : all.windows) ids.insert(a.ID);
  EXPECT_EQ(ids, (std::set<hwnd_t>{3, 5, 6}));
  EXPECT_TRUE(all.running);
}

TEST_F(ScanTest, RunningCountsWindowsThatAreNotListed) {
  auto& w = win(1);
  w.visible = false;
  auto r = scanner.scanAppWindows("code", false);
  EXPECT_TRUE(r.windows.empty());
  EXPECT_TRUE(r.running);
  EXPECT_FALSE(scanner.scanAppWindows("notes", false).running);
}

TEST_F(ScanTest, HiddenWindowEligibility) {
  struct {
    uint32_t style, ex;
    hwnd_t owner;
    std::string title;
    bool want;
  } cases[] = {
      {plainStyle, 0, 0, "Main", true},
      {ws::popup, wsEx::appWindow, 0, "Main", true},
      {ws::caption, 0, 0, "Main", false},  // neither system menu nor sizing frame
      {ws::caption | ws::sysMenu, 0, 0, "Main", true},
      {plainStyle, wsEx::toolWindow, 0, "Main", false},
      {plainStyle, 0, 0, "", false},
      {plainStyle, 0, 2, "Main", false},
  };
  int i = 0;
  for (auto& c : cases) {
    d.windows.clear();
    win(2);
    auto& w = win(1);
    w.visible = false;
    w.style = c.style;
    w.exStyle = c.ex;
    w.owner = c.owner;
    w.title = c.title;
    auto* a = listed(1, "code", true);
    EXPECT_EQ(a != nullptr, c.want) << i;
    if (a) {
      EXPECT_TRUE(a->Min);
    }
    EXPECT_EQ(listed(1, "code", false), nullptr) << i;
    ++i;
  }
  // A hidden window without a DWM frame is placed by its window rectangle.
  d.windows.clear();
  auto& w = win(1);
  w.visible = false;
  w.frame = std::nullopt;
  w.outer = winRect{10, 20, 610, 420};
  auto* a = listed(1, "code", true);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->X, 10);
  EXPECT_EQ(a->W, 600);
  // A visible window without one is passed over.
  d.windows[0].visible = true;
  EXPECT_EQ(listed(1), nullptr);
}

TEST_F(ScanTest, MinimisedWindowsUseTheirRestoredFrame) {
  auto& w = win(1);
  w.iconic = true;
  w.visible = true;
  w.frame = winRect{-32000, -32000, -31840, -31970};
  w.restored = winRect{200, 150, 1000, 750};
  auto* a = listed(1);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->Min);
  EXPECT_EQ(a->X, 200);
  EXPECT_EQ(a->Y, 150);
  EXPECT_EQ(a->W, 800);
  EXPECT_EQ(a->H, 600);
  EXPECT_FALSE(a->Caption);
  EXPECT_FALSE(a->Fit);
  // Too small to show.
  d.windows[0].restored = winRect{0, 0, 1, 100};
  EXPECT_EQ(listed(1), nullptr);
}

TEST_F(ScanTest, KindsOwnerPassAndContent) {
  auto& main = win(1);
  main.frame = winRect{100, 100, 900, 700};
  auto& menu = win(2);
  menu.cls = "#32768";
  menu.style = ws::popup;
  menu.exStyle = wsEx::toolWindow;
  menu.outer = winRect{300, 300, 500, 600};
  menu.frame = winRect{300, 300, 500, 600};
  auto& tip = win(3);
  tip.cls = "tooltips_class32";
  tip.style = ws::popup;
  tip.frame = tip.outer = winRect{10, 10, 100, 30};
  auto& dialog = win(4);
  dialog.owner = 1;
  dialog.cls = "#32770";
  auto& lonely = win(5, otherPid);
  lonely.cls = "#32768";
  lonely.style = ws::popup;

  auto list = scan("code,notes");
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].Kind, "win");
  EXPECT_EQ(list[0].Owner, 0u);
  EXPECT_TRUE(list[0].Caption);
  EXPECT_EQ(list[0].CY, 131);
  EXPECT_EQ(list[0].CH, 569);
  EXPECT_EQ(list[1].Kind, "menu");
  EXPECT_EQ(list[1].Owner, 1u);
  EXPECT_EQ(list[1].CX, 300);  // no caption: the content is the frame
  EXPECT_FALSE(list[1].Caption);
  EXPECT_EQ(list[2].Kind, "tip");
  EXPECT_EQ(list[2].Owner, 1u);
  EXPECT_EQ(list[3].Owner, 1u);
  EXPECT_EQ(list[3].Kind, "win");
  EXPECT_EQ(list[4].Owner, 0u);  // its process has no main window
  EXPECT_EQ(list[0].Exe, "code.exe");
  EXPECT_EQ(list[4].Exe, "notes.exe");

  // A small content area doesn't replace the frame.
  d.windows[0].content = winRect{100, 130, 140, 700};
  EXPECT_FALSE(listed(1)->Caption);
}

TEST_F(ScanTest, OwnedWindowsOfTheAppBelongToIt) {
  win(1);
  auto& child = win(2, otherPid);  // a notes.exe dialog owned by a code window
  child.owner = 1;
  std::set<hwnd_t> ids;
  for (auto& a : scan("code")) ids.insert(a.ID);
  EXPECT_EQ(ids, (std::set<hwnd_t>{1, 2}));
}

TEST_F(ScanTest, PackagedAppsGoByTheirCoreWindow) {
  auto& frame = win(1, framePid);
  frame.cls = "ApplicationFrameWindow";
  frame.children["Windows.UI.Core.CoreWindow"] = 2;
  auto& core = win(2, corePid);
  core.cls = "Windows.UI.Core.CoreWindow";
  win(3, framePid).cls = "ApplicationFrameWindow";  // no core window: stays the frame host's

  auto list = scan("calculatorapp");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ID, 1u);
  EXPECT_EQ(list[0].Exe, "calculatorapp.exe");
}

TEST_F(ScanTest, AReusedProcessIdIsLookedUpAgain) {
  win(1, otherPid);
  ASSERT_EQ(scan("notes").size(), 1u);
  d.addProcess(otherPid, "C:\\Apps\\Paint.exe", 2);  // the id now names another program
  EXPECT_TRUE(scan("notes").empty());
  EXPECT_EQ(scan("paint").size(), 1u);
  // Same process: the cache answers, the path is not read again.
  d.processes[otherPid].path = "C:\\Apps\\Other.exe";
  EXPECT_EQ(scan("paint").size(), 1u);
  EXPECT_GT(scanner.exeCacheSize(), 0u);
  scanner.trimExeCache(0);
  EXPECT_EQ(scanner.exeCacheSize(), 0u);
}

TEST_F(ScanTest, OuterFrameAndOpaqueMargins) {
  std::optional<opaqueBox> answer = opaqueBox{300, 200, 10, 8, 12, 20, false};
  opaqueCache cache([&](hwnd_t) { return answer; });
  windowScanner withOpaque(d, &cache);

  auto& fly = win(1);
  fly.style = ws::popup;
  fly.exStyle = wsEx::noActivate | wsEx::noRedirectionBitmap;
  fly.frame = winRect{100, 100, 400, 300};
  fly.outer = winRect{100, 100, 400, 300};

  // First scan: measurement started, frames unadjusted.
  auto first = withOpaque.scanAppWindows("code", false).windows;
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].X, 100);
  EXPECT_EQ(first[0].FW, 0);
  cache.waitIdle();
  auto second = withOpaque.scanAppWindows("code", false).windows;
  ASSERT_EQ(second.size(), 1u);
  auto& a = second[0];
  EXPECT_EQ(a.Kind, "popup");
  EXPECT_EQ(std::tie(a.X, a.Y, a.W, a.H), std::make_tuple(110, 108, 278, 172));
  EXPECT_EQ(std::tie(a.FX, a.FY, a.FW, a.FH), std::make_tuple(100, 100, 300, 200));
  auto j = appWindowJSON(a);
  EXPECT_EQ(j["fw"], 300);

  // An outer rectangle larger than the frame is recorded and measured.
  d.windows[0].outer = winRect{90, 90, 410, 320};
  answer = opaqueBox{320, 230, 0, 0, 0, 0, false};  // a measured picture without margins
  withOpaque.scanAppWindows("code", false);
  cache.waitIdle();
  auto third = withOpaque.scanAppWindows("code", false).windows;
  EXPECT_EQ(third[0].X, 100);
  EXPECT_EQ(std::tie(third[0].FX, third[0].FW, third[0].FH), std::make_tuple(90, 320, 230));
}

TEST_F(ScanTest, WindowListForm) {
  auto& w = win(1);
  w.title = "Main";
  auto list = scan();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(dumpJSON(appWindowJSON(list[0])),
            R"({"id":1,"x":100,"y":100,"w":800,"h":600,"k":"win","t":"Main","cx":100,"cy":131,"cw":800,"ch":569,)"
            R"("c":true,"e":"code.exe"})");
  appWindow full;
  full.ID = 7;
  full.Owner = 1;
  full.Kind = "menu";
  full.Min = full.Hidden = full.Fit = full.Zoomed = full.Full = true;
  full.FX = -5;
  full.FW = 30;
  EXPECT_EQ(dumpJSON(appWindowJSON(full)),
            R"({"id":7,"x":0,"y":0,"w":0,"h":0,"o":1,"k":"menu","cx":0,"cy":0,"cw":0,"ch":0,"m":true,"hid":true,)"
            R"("fit":true,"zoomed":true,"full":true,"fx":-5,"fw":30})");
}

TEST_F(ScanTest, NewForegroundApp) {
  bool shown = false;
  struct shownStreams : macAppStreams {
    explicit shownStreams(bool& s) : shown(s) {}
    bool shownOnMac(const std::string&) override { return shown; }
    bool& shown;
  };
  windowScanner s(d, nullptr, std::make_shared<openHelperNotBuilt>(), std::make_shared<shownStreams>(shown));
  win(1);            // code: the app on the Mac
  win(2, otherPid);  // notes: another app
  auto& owned = win(3, otherPid);
  owned.owner = 2;
  win(4, explorerPid).cls = "Shell_TrayWnd";
  auto& tool = win(5, otherPid);
  tool.style = ws::popup;
  d.addProcess(50, "C:\\Program Files\\Kelvara\\Kelvara.exe");
  win(6, 50);
  d.addProcess(51, "C:\\Adobe\\adobe_licensing_wf.exe");
  win(7, 51);

  struct {
    hwnd_t fg;
    std::set<hwnd_t> snapshot;
    bool left, shown;
    std::string want;
  } cases[] = {
      {0, {}, false, false, ""},          {2, {}, false, false, "notes.exe"}, {2, {2}, false, false, ""},
      {2, {2}, true, false, "notes.exe"}, {2, {2}, true, true, ""},           {1, {}, false, false, ""},
      {3, {}, false, false, ""},          {4, {}, false, false, ""},          {5, {}, false, false, ""},
      {6, {}, false, false, ""},          {7, {}, false, false, ""},
  };
  int i = 0;
  for (auto& c : cases) {
    d.fg = c.fg;
    shown = c.shown;
    EXPECT_EQ(s.newForegroundApp("code", c.snapshot, c.left), c.want) << i;
    ++i;
  }
}

}  // namespace
}  // namespace kv
