// The watchdog's hold on the agent: the process handle it waits on, the
// thread's hot key and its message queue.
#include <winsock2.h>
#include <windows.h>

#include "base/winutil.h"
#include "systemhost/recovery.h"

namespace kv {

namespace {

constexpr int shortcutId = 1;
constexpr UINT shortcutMods = MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT;  // 0x4007
static_assert(shortcutMods == 0x4007);

class win32Agent final : public watchedAgent {
 public:
  explicit win32Agent(uniqueHandle p) : p_(std::move(p)) {}
  result<void> registerShortcut() override {
    // The thread's message queue first: a hot key registered before the
    // thread has one is tied to no queue under Wine, so unregistering it
    // fails and it stays on the desktop after the thread and the process
    // have ended, where a later press of it reaches a queue that is gone.
    MSG m;
    ::PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    if (!::RegisterHotKey(nullptr, shortcutId, shortcutMods, VK_F12)) return fail(lastErr("RegisterHotKey"));
    return {};
  }
  void unregisterShortcut() override { ::UnregisterHotKey(nullptr, shortcutId); }
  waitResult wait(std::chrono::milliseconds limit) override {
    HANDLE h = p_.get();
    DWORD r = ::MsgWaitForMultipleObjects(1, &h, FALSE, static_cast<DWORD>(limit.count()), QS_ALLINPUT);
    if (r == WAIT_OBJECT_0) return waitResult::ended;
    if (r == WAIT_FAILED) return waitResult::failed;
    return waitResult::idle;
  }
  int takeShortcutPresses() override {
    int n = 0;
    MSG m;
    while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == WM_HOTKEY && m.wParam == shortcutId) n++;
    }
    return n;
  }
  uint32_t exitCode() override {
    DWORD code = 0;
    if (!::GetExitCodeProcess(p_.get(), &code)) return 0;
    return code;
  }

 private:
  uniqueHandle p_;
};

class win32Watchdog final : public watchdogSystem {
 public:
  std::unique_ptr<watchedAgent> open(long long pid) override {
    if (pid < 1 || pid > 0xFFFFFFFFll) return nullptr;
    uniqueHandle h(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    if (!h) return nullptr;
    return std::make_unique<win32Agent>(std::move(h));
  }
};

}  // namespace

std::shared_ptr<watchdogSystem> systemWatchdog() { return std::make_shared<win32Watchdog>(); }

}  // namespace kv
