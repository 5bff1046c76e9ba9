#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cwctype>
#include <iterator>

#include "base/listenowner.h"
#include "base/listenowner_sys.h"
#include "base/text.h"
#include "base/winutil.h"

namespace kv {
namespace {

template <class Table>
void listenersIn(const std::vector<unsigned char>& buf, uint16_t port, std::vector<uint32_t>& out) {
  auto* table = reinterpret_cast<const Table*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; i++) {
    const auto& row = table->table[i];
    if (::ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
    if (std::find(out.begin(), out.end(), row.dwOwningPid) == out.end()) out.push_back(row.dwOwningPid);
  }
}

}  // namespace

bool sameProgramPath(const std::string& a, const std::string& b) {
  if (a.empty()) return false;
  std::wstring x = widen(a), y = widen(b);
  auto lower = [](std::wstring& s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  };
  lower(x);
  lower(y);
  return x == y;
}

result<std::vector<uint32_t>> tcpListeners(uint16_t port) {
  std::vector<uint32_t> pids;
  // "localhost" may reach either family: the listeners of both count.
  for (ULONG family : {static_cast<ULONG>(AF_INET), static_cast<ULONG>(AF_INET6)}) {
    std::vector<unsigned char> buf;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // Sockets come and go between the size query and the read.
    for (int tries = 0; tries < 4 && rc == ERROR_INSUFFICIENT_BUFFER; tries++) {
      ULONG size = 0;
      ::GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
      buf.resize(size + 4096);
      size = static_cast<ULONG>(buf.size());
      rc = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (rc != NO_ERROR) return fail(codeErr("GetExtendedTcpTable", rc));
    if (family == AF_INET)
      listenersIn<MIB_TCPTABLE_OWNER_PID>(buf, port, pids);
    else
      listenersIn<MIB_TCP6TABLE_OWNER_PID>(buf, port, pids);
  }
  return pids;
}

std::vector<uint32_t> loopbackListenerPids(uint16_t port) { return tcpListenerPids(port); }

result<std::string> processImage(uint32_t pid) {
  uniqueHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) return fail(lastErr("OpenProcess"));
  auto path = processImageOf(h.get());
  if (!path) return fail(path.error());
  return narrow(*path);
}

}  // namespace kv
