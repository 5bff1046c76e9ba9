// The system's window actions and grabs on windows that are not there: each
// failure names the step the system refused, and a window that is simply
// gone is an ordinary answer. Only windows this test makes itself.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "appwindows/windowfacts.h"
#include "base/log.h"
#include "base/windowqueries_sys.h"
#include "base/winutil.h"
#include "streamhost/windowsystem.h"
#include "tests/support/log_capture.h"

namespace kv {
namespace {

const wchar_t* actionClass() {
  static const wchar_t* name = [] {
    WNDCLASSW c{};
    c.lpfnWndProc = ::DefWindowProcW;
    c.hInstance = ::GetModuleHandleW(nullptr);
    c.lpszClassName = L"KelvaraActionTest";
    ::RegisterClassW(&c);
    return L"KelvaraActionTest";
  }();
  return name;
}

uniqueWindow makeWindow(DWORD style) {
  return uniqueWindow(::CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, actionClass(), L"Kelvara action test",
                                        style, 50, 50, 200, 150, nullptr, nullptr, ::GetModuleHandleW(nullptr),
                                        nullptr));
}

// A window made by a thread that has ended since: the system destroyed it
// with its thread.
hwnd_t windowOfEndedThread() {
  hwnd_t w = 0;
  std::thread([&] { w = handleOf(makeWindow(WS_POPUP).release()); }).join();
  return w;
}

class WindowActions : public ::testing::Test {
 protected:
  std::vector<std::string> logged() { return caught.lines(); }
  std::unique_ptr<windowActions> act = systemWindowActions();
  std::unique_ptr<windowFacts> facts = systemWindowFacts();
  std::unique_ptr<windowSystem> sys = systemWindowSystem();
  test::logCapture caught;
};

TEST_F(WindowActions, OnAWindowThatIsNotThereEachNamesItsStep) {
  hwnd_t destroyed = handleOf(makeWindow(WS_POPUP).get());  // destroyed as the owner goes
  hwnd_t ended = windowOfEndedThread();
  // Past the last handle the system ever gives out.
  hwnd_t never = 0xfff0;
  ASSERT_NE(destroyed, 0u);
  ASSERT_NE(ended, 0u);

  struct row {
    const char* action;
    std::function<result<void>(hwnd_t)> run;
    const char* step;
  } rows[] = {
      {"show", [&](hwnd_t w) { return act->showWindow(w, sw::restore); }, "ShowWindow: "},
      {"show any", [&](hwnd_t w) { return act->showWindowAny(w, sw::minimize); }, "ShowWindow: "},
      {"place",
       [&](hwnd_t w) {
         return act->setWindowPosAny(w, zPlace::keep, winRect{0, 0, 300, 200}, swp::noZOrder);
       },
       "SetWindowPos: "},
      {"z order", [&](hwnd_t w) { return act->setWindowPos(w, zPlace::top, swp::noSize | swp::noMove); },
       "SetWindowPos: "},
      {"close", [&](hwnd_t w) { return act->postClose(w); }, "PostMessageW: "},
      {"foreground", [&](hwnd_t w) { return act->setForeground(w); }, "SetForegroundWindow: "},
  };
  for (hwnd_t w : {destroyed, ended, never}) {
    ASSERT_FALSE(::IsWindow(hwndOf(w))) << w;
    for (auto& r : rows) {
      auto got = r.run(w);
      ASSERT_FALSE(got) << r.action << " on " << w;
      EXPECT_TRUE(got.error().msg.starts_with(r.step)) << r.action << " on " << w << ": " << got.error().msg;
    }
    // A grab and the reads: a window that is gone is no failure, and nothing is logged.
    auto pic = sys->grab(w, 0, 0, 64, 64);
    ASSERT_FALSE(pic);
    EXPECT_EQ(pic.error().msg, "no such window");
    EXPECT_FALSE(sys->windowRect(w));
    EXPECT_FALSE(sys->extendedFrame(w));
    EXPECT_EQ(sys->title(w), "");
  }
  for (const auto& l : logged()) ADD_FAILURE() << "logged: " << l;

  // A process that is not there names the step too.
  auto path = facts->processImagePath(0xfffffff0u);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().msg.starts_with("OpenProcess: ")) << path.error().msg;
}

// ShowWindow's answer is the window's earlier visibility: a hidden window
// shown, and a visible one shown again, both succeed.
TEST_F(WindowActions, ShowingAWindowSucceedsWhateverItWasBefore) {
  uniqueWindow w = makeWindow(WS_POPUP);
  ASSERT_TRUE(w);
  const hwnd_t h = handleOf(w.get());
  EXPECT_TRUE(act->showWindow(h, SW_SHOWNOACTIVATE));
  EXPECT_TRUE(::IsWindowVisible(w.get()));
  EXPECT_TRUE(act->showWindow(h, SW_SHOWNOACTIVATE));
  EXPECT_TRUE(act->showWindow(h, SW_HIDE));
  EXPECT_TRUE(act->showWindow(h, SW_HIDE));
  EXPECT_TRUE(act->setWindowPos(h, zPlace::keep, swp::noSize | swp::noMove | swp::noZOrder | swp::noActivate));
  EXPECT_TRUE(act->postClose(h));

  auto pic = sys->grab(h, 50, 50, 200, 150);
  ASSERT_TRUE(pic) << pic.error().msg;
  EXPECT_EQ(pic->width, 200);
  EXPECT_EQ(pic->height, 150);
}

}  // namespace
}  // namespace kv
