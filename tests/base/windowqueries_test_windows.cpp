#include <windows.h>

#include <gtest/gtest.h>

#include "base/windowqueries_sys.h"
#include "base/winutil.h"

namespace kv {
namespace {

using ownedWindow = uniqueWindow;

const wchar_t* testClass() {
  static ATOM atom = [] {
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = ::DefWindowProcW;
    c.hInstance = ::GetModuleHandleW(nullptr);
    c.lpszClassName = L"KvQueryTest";
    return ::RegisterClassExW(&c);
  }();
  return atom ? L"KvQueryTest" : nullptr;
}

ownedWindow make(DWORD ex, DWORD style, HWND owner, const wchar_t* title) {
  return ownedWindow(::CreateWindowExW(ex, testClass(), title, style, 120, 80, 400, 300, owner, nullptr,
                                       ::GetModuleHandleW(nullptr), nullptr));
}

// The real desktop read through the shared queries, as both subsystems'
// system desktops read it.
TEST(WindowQueries, ReadRealWindows) {
  systemWindowQueries<windowQueries> q;
  ownedWindow main = make(0, WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr, L"Main \u00e9t\u00e9");
  ASSERT_TRUE(main);
  ownedWindow tool = make(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, WS_POPUP, main.get(), L"");
  ASSERT_TRUE(tool);
  const hwnd_t m = handleOf(main.get()), t = handleOf(tool.get());

  EXPECT_TRUE(q.exists(m));
  EXPECT_FALSE(q.exists(0));
  EXPECT_EQ(q.pid(m), ::GetCurrentProcessId());
  EXPECT_EQ(q.className(m), "KvQueryTest");
  EXPECT_EQ(q.title(m), "Main \xc3\xa9t\xc3\xa9");
  EXPECT_EQ(q.title(t), "");
  EXPECT_TRUE(q.visible(m));
  EXPECT_FALSE(q.visible(t));
  EXPECT_EQ(q.owner(t), m);
  EXPECT_EQ(q.owner(m), 0u);
  EXPECT_NE(q.style(m) & ws::caption, 0u);
  EXPECT_NE(q.style(t) & ws::popup, 0u);
  EXPECT_EQ(q.exStyle(t) & (wsEx::toolWindow | wsEx::noActivate), wsEx::toolWindow | wsEx::noActivate);
  EXPECT_EQ(q.cloaked(m).value_or(0), 0u);

  auto outer = q.windowRect(m);
  ASSERT_TRUE(outer);
  EXPECT_EQ(*outer, (winRect{120, 80, 520, 380}));
  // The visible frame lies within the outer rectangle, DWM or not.
  auto frame = q.extendedFrame(m);
  ASSERT_TRUE(frame);
  EXPECT_GE(frame->left, outer->left);
  EXPECT_LE(frame->right, outer->right);
  EXPECT_GT(frame->width(), 0);

  ::ShowWindow(main.get(), SW_MINIMIZE);
  EXPECT_TRUE(q.iconic(m));
  EXPECT_GT(q.screenWidth(), 0);
  EXPECT_GT(q.screenHeight(), 0);

  tool.reset();
  EXPECT_FALSE(q.exists(t));
  EXPECT_EQ(q.className(t), "");
  EXPECT_FALSE(q.windowRect(t));
}

}  // namespace
}  // namespace kv
