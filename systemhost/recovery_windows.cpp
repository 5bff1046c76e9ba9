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

HANDLE asHandle(long long v) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(v)); }

class win32Watchdog final : public watchdogSystem {
 public:
  result<long long> shareSelf() override {
    // Wait and query rights only, inheritable: the watchdog can wait for the
    // agent's end and read its exit code, nothing more. Only a start that
    // names it in its inherit list hands it on.
    HANDLE h = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &h,
                           SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0)) {
      return fail(lastErr("DuplicateHandle"));
    }
    return static_cast<long long>(reinterpret_cast<intptr_t>(h));
  }
  void unshare(long long handle) override { uniqueHandle shared(asHandle(handle)); }
  std::unique_ptr<watchedAgent> adopt(long long pid, long long handle) override {
    // A pseudo-handle (negative) or a value past the handle range names no
    // inherited process; a handle that is one but of another process is
    // left alone.
    if (pid < 1 || pid > 0xFFFFFFFFll || handle <= 0 || handle > 0xFFFFFFFFll) return nullptr;
    HANDLE h = asHandle(handle);
    if (::GetProcessId(h) != static_cast<DWORD>(pid)) return nullptr;
    return std::make_unique<win32Agent>(uniqueHandle(h));
  }
};

}  // namespace

std::shared_ptr<watchdogSystem> systemWatchdog() { return std::make_shared<win32Watchdog>(); }

}  // namespace kv
