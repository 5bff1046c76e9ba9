// The system's own answers under Windows: the input desktop's name and the
// elevation of our own, unelevated, process; and the steps the system
// refuses, each named in the error.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "base/winname.h"
#include "systemhost/displaysystem.h"
#include "systemhost/recovery.h"
#include "systemhost/sysplatform.h"

namespace kv {
namespace {

TEST(SystemDesktop, TheInputDesktopHasAName) {
  auto name = inputDesktopName();
  ASSERT_TRUE(name) << name.error().msg;
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(systemHostDesktop()->inputDesktopName(), name);
  auto follow = systemHostDesktop()->bindThread()->follow();
  EXPECT_TRUE(follow) << follow.error().msg;
}

TEST(SystemElevation, AProcessThatIsGoneCountsAsElevated) {
  auto f = systemElevationFacts();
  // An id no process has (ids are multiples of 4): it cannot be opened.
  EXPECT_TRUE(f->processElevatedNow(0xFFFFFFF1u));
  HWND none = nullptr;
  EXPECT_EQ(f->rootWindow(reinterpret_cast<uint64_t>(none)), 0u);
}

TEST(SystemKill, OurOwnProcessIsNoConsoleSessionTarget) {
  auto d = systemHostDesktop();
  auto t = d->openForKill(::GetCurrentProcessId());
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->imagePath().empty());
  EXPECT_FALSE(t->userSid().empty());
}

TEST(SystemWindows, ShowAnswersForTheWindowAndPosKeepsTheAskedOrder) {
  auto d = systemHostDesktop();
  HWND w = ::CreateWindowExW(0, L"STATIC", L"kv-host-window", WS_POPUP, 10, 10, 100, 80, nullptr, nullptr,
                             ::GetModuleHandleW(nullptr), nullptr);
  ASSERT_TRUE(w);
  const auto h = static_cast<int64_t>(reinterpret_cast<intptr_t>(w));
  EXPECT_TRUE(d->showWindow(h, SW_SHOWNOACTIVATE));
  EXPECT_TRUE(::IsWindowVisible(w));
  // Topmost asked: topmost given, not the top of the ordinary windows.
  EXPECT_TRUE(d->setWindowPos(h, -1, 20, 30, 120, 90, SWP_NOACTIVATE));
  EXPECT_TRUE(::GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_TRUE(d->setWindowPos(h, -2, 20, 30, 120, 90, SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE));
  EXPECT_FALSE(::GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_TOPMOST);
  RECT r;
  ASSERT_TRUE(::GetWindowRect(w, &r));
  EXPECT_EQ(r.left, 20);
  EXPECT_EQ(r.right - r.left, 120);
  ::DestroyWindow(w);
  // A handle that names no window is no success.
  EXPECT_FALSE(d->showWindow(h, SW_SHOWNOACTIVATE));
}

TEST(SystemNames, OurCaseFoldAgreesWithTheSystems) {
  // Every letter our fold gives a capital: the system ignores that case too.
  int checked = 0;
  for (char32_t c = 0x20; c < 0x530; c++) {
    const char32_t up = winUpper(c);
    if (up == c) continue;
    const wchar_t a = wchar_t(c), b = wchar_t(up);
    EXPECT_EQ(::CompareStringOrdinal(&a, 1, &b, 1, TRUE), CSTR_EQUAL) << std::hex << uint32_t(c);
    checked++;
  }
  EXPECT_GT(checked, 250);
}

// The recovery shortcut held by another thread of ours until `release`.
class heldShortcut {
 public:
  heldShortcut() {
    std::promise<bool> held;
    auto got = held.get_future();
    t_ = std::jthread([this, held = std::move(held)]() mutable {
      MSG m;
      ::PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
      const bool ok = ::RegisterHotKey(nullptr, 7, MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT, VK_F12) != 0;
      held.set_value(ok);
      release_.get_future().wait();
      if (ok) ::UnregisterHotKey(nullptr, 7);
    });
    held_ = got.get();
  }
  ~heldShortcut() { release_.set_value(); }
  bool held() const { return held_; }

 private:
  std::promise<void> release_;
  bool held_ = false;
  std::jthread t_;
};

TEST(SystemSteps, AFailingStepIsNamedInTheError) {
  struct row {
    const char* what;
    std::function<result<void>()> step;
    std::string named;
  };
  auto displays = systemDisplaySystem();
  // No adapter has the id 0 and no source the id 4000.
  const dcSource none{0, 0, 4000};
  const std::vector<row> rows = {
      {"a privilege with no such name", [] { return systemSessions()->enablePrivilege("SeNoSuchPrivilege"); },
       "LookupPrivilegeValue: "},
      {"the name of a display source that does not exist",
       [&]() -> result<void> {
         auto r = displays->sourceName(none);
         if (!r) return fail(r.error());
         return {};
       },
       "DisplayConfigGetDeviceInfo source name: "},
      {"the scale of a display source that does not exist",
       [&]() -> result<void> {
         auto r = displays->readScale(none);
         if (!r) return fail(r.error());
         return {};
       },
       "DisplayConfigGetDeviceInfo scale: "},
      {"the recovery shortcut while another thread holds it",
       []() -> result<void> {
         heldShortcut other;
         if (!other.held()) return fail("the test could not take the shortcut");
         auto self = systemWatchdog()->shareSelf();
         if (!self) return fail(self.error());
         auto agent = systemWatchdog()->adopt(::GetCurrentProcessId(), *self);
         if (!agent) return fail("the test could not open itself");
         auto r = agent->registerShortcut();
         if (r) agent->unregisterShortcut();
         return r;
       },
       "RegisterHotKey: "},
  };
  for (const auto& k : rows) {
    auto r = k.step();
    ASSERT_FALSE(r) << k.what;
    EXPECT_TRUE(r.error().msg.starts_with(k.named)) << k.what << ": " << r.error().msg;
  }
}

}  // namespace
}  // namespace kv
