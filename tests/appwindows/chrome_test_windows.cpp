// App bars really reserve a screen edge: another app bar asking for the
// same edge is placed below ours while it is there, and gets the edge back
// when it goes. (Wine keeps the work area itself unchanged.)
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "appwindows/chrome.h"
#include "base/winutil.h"
#include "tests/core/testutil.h"
#include "tests/support/eventually.h"

namespace kv {
namespace {

LRESULT CALLBACK probeProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }

// Another program's app bar on the top edge: where the system would put it.
class otherAppBar {
 public:
  otherAppBar() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = probeProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KelvaraOtherBar";
    RegisterClassW(&wc);
    w_ = CreateWindowExW(WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, wc.hInstance,
                         nullptr);
    APPBARDATA d = data();
    d.uCallbackMessage = WM_APP + 1;
    registered_ = SHAppBarMessage(ABM_NEW, &d) != 0;
  }
  ~otherAppBar() {
    APPBARDATA d = data();
    SHAppBarMessage(ABM_REMOVE, &d);
    DestroyWindow(w_);
  }
  bool registered() const { return registered_; }
  LONG topOffered() {
    APPBARDATA d = data();
    d.uEdge = ABE_TOP;
    d.rc = RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), 30};
    SHAppBarMessage(ABM_QUERYPOS, &d);
    return d.rc.top;
  }

 private:
  APPBARDATA data() {
    APPBARDATA d{};
    d.cbSize = sizeof d;
    d.hWnd = w_;
    return d;
  }
  HWND w_ = nullptr;
  bool registered_ = false;
};

using kv::test::eventually;

// An app bar whose window cannot be made (its class is not registered
// without the app-bar thread): the error names the step, the other edges
// are still tried.
TEST(DesktopChromeOnWindows, AnAppBarThatCannotBeMadeNamesTheStep) {
  UnregisterClassW(L"TesmoraEdge", GetModuleHandleW(nullptr));
  auto sys = makeChromeSystem();
  auto r = sys->applyAppBars({0, 40, 0, 30});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().msg.starts_with("CreateWindowEx app bar: ")) << r.error().msg;
  EXPECT_TRUE(sys->applyAppBars({}));  // nothing to make: nothing fails
}

TEST(DesktopChromeOnWindows, AnAppBarReservesTheTopEdgeAndGivesItBack) {
  // The work area is the display's: one test at a time moves it.
  uniqueHandle lock(CreateMutexW(nullptr, FALSE, L"Local\\KelvaraInjectedInputTests"));
  ASSERT_NE(lock.get(), nullptr);
  DWORD got = WaitForSingleObject(lock.get(), 60000);
  ASSERT_TRUE(got == WAIT_OBJECT_0 || got == WAIT_ABANDONED);
  testing::tempDir dir("chrome-win");
  desktopChrome chrome(dir.path(), makeChromeSystem());
  // A bar that comes after ours (Wine places a bar only around the ones
  // registered before it).
  auto offered = [] {
    otherAppBar other;
    EXPECT_TRUE(other.registered());
    return other.topOffered();
  };
  ASSERT_EQ(offered(), 0);
  chrome.reserveEdges({0, 40, 0, 0});
  EXPECT_TRUE(eventually([&] { return offered() == 40; })) << offered();
  chrome.reserveEdges({});
  EXPECT_TRUE(eventually([&] { return offered() == 0; })) << offered();
  // No taskbar on this desktop: hiding it changes nothing and writes nothing.
  if (chrome.trayWindows().empty()) {
    chrome.hideTaskbar();
    EXPECT_FALSE(std::filesystem::exists(chrome.taskbarMarker()));
  }
  ReleaseMutex(lock.get());
}

}  // namespace
}  // namespace kv
