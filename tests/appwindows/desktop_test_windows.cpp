// Real windows of this test program, classified and operated on through the
// system's window facts and actions. Wine has no DWM: its frame and cloak
// reads fail, so there the frames come from the window rectangles, and the
// test says so.
#include <windows.h>
#include <dwmapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "appwindows/watcher.h"
#include "appwindows/windowops.h"
#include "base/files.h"
#include "tests/support/eventually.h"

namespace kv {
namespace {

hwnd_t id(HWND w) { return static_cast<hwnd_t>(reinterpret_cast<uintptr_t>(w)); }

LRESULT CALLBACK testProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE) {
    ::DestroyWindow(w);
    return 0;
  }
  return ::DefWindowProcW(w, msg, wp, lp);
}

const wchar_t* testClass() {
  static const wchar_t* name = [] {
    WNDCLASSW c{};
    c.lpfnWndProc = testProc;
    c.hInstance = ::GetModuleHandleW(nullptr);
    c.lpszClassName = L"KelvaraDesktopTest";
    c.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    ::RegisterClassW(&c);
    return L"KelvaraDesktopTest";
  }();
  return name;
}

// Runs the thread's messages until done() holds or 10 s pass.
bool pumpUntil(const std::function<bool()>& done) {
  return test::eventually(
      done,
      [] {
        MSG m;
        while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
          ::TranslateMessage(&m);
          ::DispatchMessageW(&m);
        }
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
      },
      std::chrono::seconds(10));
}

class nullSession final : public windowOpSession {
 public:
  std::string appMatch() const override { return "appwindows_tests"; }
  bool legacyWindowUI() const override { return false; }
  bool secure() const override { return false; }
  bool dragButtonDown() const override { return false; }
  hwnd_t dragWindow() const override { return 0; }
  void setDragWindow(hwnd_t) override {}
  void setMacFocusWindow(hwnd_t) override {}
  bool gameStreamSession() const override { return false; }
  void setGameWindowTarget(hwnd_t) override {}
  void noteCloseRequest(hwnd_t w) override { closed = w; }
  void dropCloseRequest(hwnd_t) override { closed = 0; }
  bool send(char, const std::string& p) override {
    last = p;
    return true;
  }
  std::stop_token done() const override { return latch.token(); }
  void endDrag() override {}
  hwnd_t closed = 0;
  std::string last;
  doneLatch latch;
};

class Desktop : public ::testing::Test {
 public:
  void TearDown() override {
    for (HWND w : made) {
      if (::IsWindow(w)) ::DestroyWindow(w);
    }
    pumpUntil([] { return true; });
  }
  HWND make(DWORD ex, DWORD style, int x, int y, int w, int h, HWND owner = nullptr, const wchar_t* cls = nullptr,
            const wchar_t* title = L"Kelvara test") {
    HWND hw = ::CreateWindowExW(ex, cls ? cls : testClass(), title, style, x, y, w, h, owner, nullptr,
                                ::GetModuleHandleW(nullptr), nullptr);
    if (hw) made.push_back(hw);
    return hw;
  }
  const appWindow* find(hwnd_t w) {
    list = scanner.scanAppWindows(match, false).windows;
    for (auto& a : list) {
      if (a.ID == w) return &a;
    }
    return nullptr;
  }
  std::unique_ptr<windowFacts> facts = systemWindowFacts();
  std::unique_ptr<windowActions> act = systemWindowActions();
  windowScanner scanner{*facts};
  std::string match = "appwindows_tests";
  std::vector<HWND> made;
  std::vector<appWindow> list;
};

TEST_F(Desktop, SaysWhichFactsItCannotSee) {
  HWND main = make(0, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 640, 480);
  ASSERT_TRUE(main);
  RECT r;
  DWORD cloak;
  std::vector<std::string> unseen;
  if (FAILED(::DwmGetWindowAttribute(main, DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof r))) {
    unseen.push_back("DWM frame bounds (window rectangles used)");
  }
  if (FAILED(::DwmGetWindowAttribute(main, DWMWA_CLOAKED, &cloak, sizeof cloak))) {
    unseen.push_back("DWM cloaking (read as not cloaked)");
  }
  for (auto& u : unseen) std::cout << "[ note     ] not seen on this system: " << u << "\n";
  RecordProperty("unseen", std::to_string(unseen.size()));
  EXPECT_EQ(facts->processImagePath(::GetCurrentProcessId()).has_value(), true);
  EXPECT_NE(facts->processStartTime(::GetCurrentProcessId()), 0u);
}

TEST_F(Desktop, ClassifiesRealWindows) {
  HWND main = make(0, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 640, 480, nullptr, nullptr, L"Main");
  HWND dialog = make(WS_EX_DLGMODALFRAME, WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 200, 200, 300, 200, main,
                     L"#32770", L"Dialog");
  ::LoadLibraryW(L"comctl32.dll");  // registers the tooltip class
  HWND tip = make(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, WS_POPUP, 300, 300, 120, 24, nullptr, L"tooltips_class32", L"");
  if (!tip) tip = make(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, WS_POPUP, 300, 300, 120, 24, nullptr, testClass(), L"");
  ASSERT_TRUE(main && dialog && tip);
  ::SetWindowPos(tip, HWND_TOPMOST, 300, 300, 120, 24, SWP_NOACTIVATE | SWP_SHOWWINDOW);
  HWND mini = make(0, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 150, 160, 500, 400, nullptr, nullptr, L"Mini");
  ::ShowWindow(mini, SW_MINIMIZE);
  HWND maxi = make(0, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 400, 300, nullptr, nullptr, L"Maxi");
  ::ShowWindow(maxi, SW_MAXIMIZE);
  HWND ghost = make(WS_EX_LAYERED, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 120, 120, 300, 300, nullptr, nullptr, L"Ghost");
  ::SetLayeredWindowAttributes(ghost, 0, 0, LWA_ALPHA);
  HWND seen = make(WS_EX_LAYERED, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 130, 130, 300, 300, nullptr, nullptr, L"Seen");
  ::SetLayeredWindowAttributes(seen, 0, 255, LWA_ALPHA);
  pumpUntil([] { return true; });

  const appWindow* a = find(id(main));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Kind, "win");
  EXPECT_EQ(a->Exe, "appwindows_tests.exe");
  EXPECT_EQ(a->Title, "Main");
  EXPECT_TRUE(a->Caption);
  EXPECT_GT(a->CY, a->Y);  // the content starts below the title bar
  EXPECT_FALSE(a->Min);

  a = find(id(dialog));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Kind, "win");
  EXPECT_EQ(a->Owner, id(main));

  a = find(id(tip));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Kind, "tip");
  // Tied to the app's main window: its first listed unowned, shown window.
  hwnd_t first = 0;
  for (auto& w : list) {
    if (!first && w.Kind == "win" && w.Owner == 0 && !w.Min) first = w.ID;
  }
  EXPECT_NE(first, 0u);
  EXPECT_EQ(a->Owner, first);

  a = find(id(mini));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Min);
  EXPECT_EQ(std::tie(a->W, a->H), std::make_tuple(500, 400));  // its restored size

  a = find(id(maxi));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Zoomed);
  EXPECT_TRUE(a->Fit);

  EXPECT_FALSE(find(id(ghost)));
  EXPECT_TRUE(find(id(seen)));
}

TEST_F(Desktop, ClassifiesARealPopupMenu) {
  HWND main = make(0, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 640, 480);
  ASSERT_TRUE(main);
  HMENU menu = ::CreatePopupMenu();
  ::AppendMenuW(menu, MF_STRING, 1, L"First");
  ::AppendMenuW(menu, MF_STRING, 2, L"Second");
  // The menu runs its own loop; a timer looks at the desktop from inside it.
  static Desktop* self;
  static HWND owner;
  static std::optional<appWindow> seenMenu;
  self = this;
  owner = main;
  seenMenu.reset();
  ::SetTimer(main, 1, 50, [](HWND, UINT, UINT_PTR t, DWORD) {
    HWND m = ::FindWindowW(L"#32768", nullptr);
    if (!m || !::IsWindowVisible(m)) return;
    if (const appWindow* a = self->find(id(m))) seenMenu = *a;
    ::KillTimer(owner, t);
    ::EndMenu();
  });
  ::SetForegroundWindow(main);
  ::TrackPopupMenu(menu, TPM_LEFTALIGN | TPM_TOPALIGN, 300, 300, 0, main, nullptr);
  ::KillTimer(main, 1);
  ::DestroyMenu(menu);
  ASSERT_TRUE(seenMenu);
  EXPECT_EQ(seenMenu->Kind, "menu");
  EXPECT_EQ(seenMenu->Owner, id(main));
}

TEST_F(Desktop, WindowOperationsMoveSizeMinimiseRestoreAndClose) {
  HWND w = make(0, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 640, 480);
  ASSERT_TRUE(w);
  nullSession s;
  windowOpNeighboursNotBuilt n;
  auto dir = std::filesystem::temp_directory_path() / "kelvara-desktop-test";
  std::filesystem::create_directories(dir);
  topmostFile file(dir / "topmost", scanner, *act);
  windowOperator op(s, windowKit{scanner, *act}, n, file, systemClock());
  auto apply = [&](const std::string& j) { op.applyWindowOp(*decodeWinOp(j)); };
  const std::string wid = std::to_string(id(w));

  apply(R"({"op":"move","id":)" + wid + R"(,"x":210,"y":120,"w":500,"h":350})");
  auto frame = facts->extendedFrame(id(w));
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (winRect{210, 120, 710, 470}));

  apply(R"({"op":"maximize","id":)" + wid + "}");
  EXPECT_TRUE(::IsZoomed(w));
  // A move of a maximised window restores it first.
  apply(R"({"op":"move","id":)" + wid + R"(,"x":300,"y":200,"w":400,"h":300})");
  EXPECT_FALSE(::IsZoomed(w));
  EXPECT_EQ(*facts->extendedFrame(id(w)), (winRect{300, 200, 700, 500}));

  apply(R"({"op":"min","id":)" + wid + "}");
  EXPECT_TRUE(::IsIconic(w));
  apply(R"({"op":"restore","id":)" + wid + "}");
  EXPECT_FALSE(::IsIconic(w));
  EXPECT_TRUE(::IsWindowVisible(w));

  // The title bar answers as one: the Mac may drag there.
  RECT r;
  ::GetWindowRect(w, &r);
  windowKit k{scanner, *act};
  auto hit = hitWindowTitle(k, id(w), (r.left + r.right) / 2, r.top + ::GetSystemMetrics(SM_CYFRAME) + 4);
  EXPECT_TRUE(hit.drag);
  EXPECT_FALSE(hitWindowTitle(k, id(w), (r.left + r.right) / 2, (r.top + r.bottom) / 2).drag);

  // Queued through the worker, the close reaches the window's own thread.
  op.windowOp(R"({"op":"close","id":)" + wid + "}");
  EXPECT_TRUE(pumpUntil([&] { return !::IsWindow(w); }));
  EXPECT_EQ(s.closed, id(w));
  std::filesystem::remove_all(dir);
}

TEST_F(Desktop, TopmostWindowsAreReleasedAtTheNextStart) {
  HWND w = make(0, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 300, 200);
  ASSERT_TRUE(w);
  auto dir = std::filesystem::temp_directory_path() / "kelvara-topmost-test";
  std::filesystem::create_directories(dir);
  {
    topmostFile file(dir / "topmost", scanner, *act);
    topKeeper keeper(*facts, *act, file);
    appWindow a;
    a.ID = id(w);
    a.Kind = "win";
    keeper.apply({a});
    EXPECT_TRUE(::GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_TOPMOST);
  }
  // As after a crash: a new start finds the record.
  topmostFile again(dir / "topmost", scanner, *act);
  again.restoreTopmostAtStart();
  EXPECT_FALSE(::GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_FALSE(std::filesystem::exists(dir / "topmost"));
  std::filesystem::remove_all(dir);
}

// The lists an app watcher sends, kept for the test.
class listSession final : public watchedSession {
 public:
  std::stop_token done() override { return latch.token(); }
  bool legacyWindowUI() override { return false; }
  bool secure() override { return false; }
  bool ownsDesktop() override { return false; }
  std::optional<steadyTime> takeCloseRequest(hwnd_t) override { return std::nullopt; }
  bool gameStreamSession() override { return false; }
  hwnd_t gameWindowTarget() override { return 0; }
  void setGameWindowTarget(hwnd_t) override {}
  void setNeedsDesktopRegion(bool) override {}
  bool dragging() override { return false; }
  bool otherViewerFocused() override { return false; }
  bool streamedWindow(hwnd_t) override { return false; }
  bool gameCapture() override { return false; }
  void sendWindowList(const std::string& j) override {
    std::lock_guard lk(mu);
    last = *parseJSON(j);
  }
  bool sendPreview(const std::string&) override { return true; }
  void applyTopmost(const std::vector<appWindow>&) override {}
  void restoreTopmost() override {}
  // The x of the window in the last list; nothing when it isn't there.
  std::optional<int> xOf(hwnd_t w) {
    std::lock_guard lk(mu);
    if (!last.contains("w")) return std::nullopt;
    for (const auto& e : last["w"]) {
      if (e["id"].get<hwnd_t>() == w) return e["x"].get<int>();
    }
    return std::nullopt;
  }
  doneLatch latch;
  std::mutex mu;
  json last;
};

TEST_F(Desktop, TheAppWatcherListFollowsARealWindow) {
  listSession s;
  windowPreviewerNotBuilt none;
  appLauncherNotBuilt noApps;
  watcherDeps d{.scan = scanner,
                .act = *act,
                .previews = none,
                .launchers = noApps,
                .macWorkArea = {},
                .setWorkArea = {},
                .clock = systemClock()};
  // A reconnection: nothing is started or restored for the test.
  std::jthread watcher([&] { runAppWatcher(s, d, match, "", true); });
  HWND main = make(0, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 640, 480, nullptr, nullptr, L"Watched");
  ASSERT_TRUE(main);
  EXPECT_TRUE(pumpUntil([&] { return s.xOf(id(main)).has_value(); }));
  EXPECT_LT(s.xOf(id(main)).value_or(0), 300);
  ::SetWindowPos(main, nullptr, 300, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(pumpUntil([&] { return s.xOf(id(main)) >= 300; }));
  ::DestroyWindow(main);
  EXPECT_TRUE(pumpUntil([&] { return !s.xOf(id(main)).has_value(); }));
  s.latch.close();
}

}  // namespace
}  // namespace kv
