#include <windows.h>

#include <thread>

#include "base/selfexe.h"
#include "base/winutil.h"
#include "panel/devicecontrol.h"
#include "panel/keepawake.h"

namespace kv {

namespace {

void afterDelay(std::chrono::milliseconds d, std::function<void()> fn) {
  std::thread([d, fn = std::move(fn)] {
    std::this_thread::sleep_for(d);
    fn();
  }).detach();
}

// SetSuspendState lives in powrprof.dll, which few processes load; it is
// reached at run time so the program starts without it.
void suspendNow() {
  HMODULE lib = ::LoadLibraryExW(L"powrprof.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!lib) return;
  using fn = BOOLEAN(WINAPI*)(BOOLEAN, BOOLEAN, BOOLEAN);
  auto set = reinterpret_cast<fn>(reinterpret_cast<void*>(::GetProcAddress(lib, "SetSuspendState")));
  if (set) set(FALSE, FALSE, FALSE);
  ::FreeLibrary(lib);
}

}  // namespace

powerHooks systemPowerHooks() {
  powerHooks h;
  h.lockWorkStation = []() -> result<void> {
    if (!::LockWorkStation()) return fail(lastErr("LockWorkStation"));
    return {};
  };
  h.startDetached = [](const detachedSpec& s) { return startDetached(s); };
  h.run = [](const processSpec& p, std::chrono::milliseconds t) { return runProcess(p, t); };
  h.suspend = suspendNow;
  h.monitorOff = [] { ::PostMessageW(HWND_BROADCAST, WM_SYSCOMMAND, SC_MONITORPOWER, 2); };
  h.nudgeMouse = [] {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = MOUSEEVENTF_MOVE;
    ::SendInput(1, &in, sizeof in);
  };
  h.exitProcess = [](int code) { ::ExitProcess(static_cast<UINT>(code)); };
  h.keepAwake = [](bool on) { keepAwake(on); };
  h.later = afterDelay;
  h.selfExe = [] { return selfExecutable(); };
  h.hasCurrentStream = [] { return false; };
  h.windowModeSessions = [] { return 0; };
  h.streamDisplay = [] { return std::tuple<int, int, int>{0, 0, 0}; };
  h.enterVirtualDisplay = [](int, int, int) {};
  h.enterMirror = [] {};
  h.removeLocalDisplayMarker = [] {};
  return h;
}

}  // namespace kv
