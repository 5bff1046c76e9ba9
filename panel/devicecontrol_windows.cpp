#include <winsock2.h>
#include <windows.h>

#include "base/winutil.h"
#include "panel/devicecontrol.h"

namespace kv {

namespace {

// SetSuspendState lives in powrprof.dll, which few processes load; it is
// reached at run time so the program starts without it.
result<void> suspendNow() {
  uniqueModule lib(systemLibrary(L"powrprof.dll"));
  if (!lib) return fail(lastErr("LoadLibrary powrprof.dll"));
  using fn = BOOLEAN(WINAPI*)(BOOLEAN, BOOLEAN, BOOLEAN);
  auto set = reinterpret_cast<fn>(reinterpret_cast<void*>(::GetProcAddress(lib.get(), "SetSuspendState")));
  if (!set) return fail(lastErr("GetProcAddress SetSuspendState"));
  if (!set(FALSE, FALSE, FALSE)) return fail(lastErr("SetSuspendState"));
  return {};
}

}  // namespace

result<void> systemPower::lockWorkStation() {
  if (!::LockWorkStation()) return fail(lastErr("LockWorkStation"));
  return {};
}

result<void> systemPower::suspend() { return suspendNow(); }

result<void> systemPower::monitorOff() {
  if (!::PostMessageW(HWND_BROADCAST, WM_SYSCOMMAND, SC_MONITORPOWER, 2))
    return fail(lastErr("PostMessage SC_MONITORPOWER"));
  return {};
}

result<void> systemPower::nudgeMouse() {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = MOUSEEVENTF_MOVE;
  if (::SendInput(1, &in, sizeof in) != 1) return fail(lastErr("SendInput"));
  return {};
}

void systemPower::exitProcess(int code) { ::ExitProcess(static_cast<UINT>(code)); }

}  // namespace kv
