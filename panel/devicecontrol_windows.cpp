#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cwctype>

#include "base/text.h"
#include "base/winutil.h"
#include "panel/devicecontrol.h"

namespace kv {

namespace {

// SetSuspendState lives in powrprof.dll, which few processes load; it is
// reached at run time so the program starts without it.
void suspendNow() {
  uniqueModule lib(::LoadLibraryExW(L"powrprof.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!lib) return;
  using fn = BOOLEAN(WINAPI*)(BOOLEAN, BOOLEAN, BOOLEAN);
  auto set = reinterpret_cast<fn>(reinterpret_cast<void*>(::GetProcAddress(lib.get(), "SetSuspendState")));
  if (set) set(FALSE, FALSE, FALSE);
}

}  // namespace

powerHooks systemPowerHooks() {
  powerHooks h = commonPowerHooks();
  h.lockWorkStation = []() -> result<void> {
    if (!::LockWorkStation()) return fail(lastErr("LockWorkStation"));
    return {};
  };
  h.suspend = suspendNow;
  h.monitorOff = [] { ::PostMessageW(HWND_BROADCAST, WM_SYSCOMMAND, SC_MONITORPOWER, 2); };
  h.nudgeMouse = [] {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = MOUSEEVENTF_MOVE;
    ::SendInput(1, &in, sizeof in);
  };
  h.exitProcess = [](int code) { ::ExitProcess(static_cast<UINT>(code)); };
  return h;
}

}  // namespace kv

namespace kv {

bool listenerIsProgram(uint16_t port, const std::filesystem::path& exe) {
  auto lower = [](std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
  };
  std::wstring want = lower(exe.wstring());
  auto isExe = [&](DWORD pid) {
    uniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h) return false;
    wchar_t path[MAX_PATH * 4];
    DWORD n = static_cast<DWORD>(std::size(path));
    return ::QueryFullProcessImageNameW(h.get(), 0, path, &n) && lower(std::wstring(path, n)) == want;
  };
  // "localhost" may reach either family: every listener on the port must be it.
  int found = 0;
  for (ULONG family : {static_cast<ULONG>(AF_INET), static_cast<ULONG>(AF_INET6)}) {
    ULONG size = 0;
    ::GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    std::vector<unsigned char> buf(size + 4096);
    size = static_cast<ULONG>(buf.size());
    if (::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0) != NO_ERROR) continue;
    auto check = [&](const auto* table) {
      for (DWORD i = 0; i < table->dwNumEntries; i++) {
        auto& row = table->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
        if (!isExe(row.dwOwningPid)) return false;
        found++;
      }
      return true;
    };
    bool ok = family == AF_INET ? check(reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data()))
                                : check(reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data()));
    if (!ok) return false;
  }
  return found > 0;
}

}  // namespace kv
