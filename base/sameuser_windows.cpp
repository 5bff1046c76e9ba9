// The TCP table names the owning process of every connection; that process's
// token names its user. The client's end of our connection is the row whose
// local end is the peer's address and whose remote port is ours.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <optional>
#include <vector>

#include "base/logonce.h"
#include "base/net.h"
#include "base/sameuser.h"
#include "base/text.h"
#include "base/winutil.h"

namespace kv {
namespace {

// The TCP table of one address family with owning process ids.
result<std::vector<unsigned char>> tcpTable(ULONG family) {
  std::vector<unsigned char> buf(16 * 1024);
  for (int tries = 0; tries < 5; tries++) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD r = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (r == NO_ERROR) return buf;
    if (r != ERROR_INSUFFICIENT_BUFFER) return fail(codeErr("GetExtendedTcpTable", r));
    buf.resize(size + 4096);  // connections come and go between the calls
  }
  return fail(codeErr("GetExtendedTcpTable", ERROR_INSUFFICIENT_BUFFER));
}

// The owner of the connection, nothing when no row matches; an error when
// a table could not be read and the other did not name it either.
result<std::optional<DWORD>> ownerPid(uint32_t ipNet, uint16_t port, uint16_t remotePort) {
  auto v4 = tcpTable(AF_INET);
  if (v4) {
    auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
    for (DWORD i = 0; i < t->dwNumEntries; i++) {
      const auto& r = t->table[i];
      if (r.dwLocalAddr == ipNet && ::ntohs(static_cast<u_short>(r.dwLocalPort)) == port &&
          ::ntohs(static_cast<u_short>(r.dwRemotePort)) == remotePort && r.dwState != MIB_TCP_STATE_TIME_WAIT)
        return std::optional<DWORD>(r.dwOwningPid);
    }
  }
  // A dual-stack client socket shows its IPv4 address mapped into IPv6.
  auto v6 = tcpTable(AF_INET6);
  if (v6) {
    unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(mapped + 12, &ipNet, 4);
    auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
    for (DWORD i = 0; i < t->dwNumEntries; i++) {
      const auto& r = t->table[i];
      if (std::memcmp(r.ucLocalAddr, mapped, 16) == 0 && ::ntohs(static_cast<u_short>(r.dwLocalPort)) == port &&
          ::ntohs(static_cast<u_short>(r.dwRemotePort)) == remotePort && r.dwState != MIB_TCP_STATE_TIME_WAIT)
        return std::optional<DWORD>(r.dwOwningPid);
    }
  }
  if (!v4) return fail(v4.error());
  if (!v6) return fail(v6.error());
  return std::optional<DWORD>();
}

// The user SID of a token, copied out.
result<std::vector<unsigned char>> userOf(HANDLE token) {
  DWORD size = 0;
  // Asked for its size first: this call fails with ERROR_INSUFFICIENT_BUFFER.
  if (!::GetTokenInformation(token, TokenUser, nullptr, 0, &size) && ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return fail(lastErr("GetTokenInformation"));
  if (size == 0) return fail(codeErr("GetTokenInformation", ERROR_INSUFFICIENT_BUFFER));
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return fail(lastErr("GetTokenInformation"));
  return buf;
}

result<std::vector<unsigned char>> processUserSid(DWORD pid) {
  uniqueHandle proc(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!proc) return fail(lastErr("OpenProcess"));
  uniqueHandle token;
  if (!::OpenProcessToken(proc.get(), TOKEN_QUERY, token.put())) return fail(lastErr("OpenProcessToken"));
  return userOf(token.get());
}

const result<std::vector<unsigned char>>& ownUser() {
  static const result<std::vector<unsigned char>> mine = []() -> result<std::vector<unsigned char>> {
    uniqueHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return fail(lastErr("OpenProcessToken"));
    return userOf(token.get());
  }();
  return mine;
}

result<std::string> sidText(const result<std::vector<unsigned char>>& user) {
  if (!user) return fail(user.error());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid, &text))
    return fail(lastErr("ConvertSidToStringSid"));
  localPtr<wchar_t> owner(text);
  return narrow(std::wstring(text));
}

// A connection just accepted can be missing from the table for a moment
// (Wine builds it from the host's socket list), so look again briefly
// before giving up.
result<std::optional<DWORD>> clientOwner(const std::string& clientIP, uint16_t clientPort, uint16_t serverPort) {
  auto ip = parseIPv4(unmapIPv4(clientIP));
  if (!ip) return std::optional<DWORD>();
  uint32_t ipNet = ::htonl(*ip);
  auto pid = ownerPid(ipNet, clientPort, serverPort);
  for (int wait : {10, 50, 200}) {
    if (pid && *pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    pid = ownerPid(ipNet, clientPort, serverPort);
  }
  if (!pid) return fail(pid.error());
  if (!*pid || **pid == 0) return std::optional<DWORD>();
  return pid;
}

result<bool> sameUser(const std::string& clientIP, uint16_t clientPort, uint16_t serverPort) {
  auto pid = clientOwner(clientIP, clientPort, serverPort);
  if (!pid) return fail(pid.error());
  if (!*pid) return false;
  if (**pid == ::GetCurrentProcessId()) return true;
  const auto& mine = ownUser();
  if (!mine) return fail(mine.error());
  auto theirs = processUserSid(**pid);
  if (!theirs) return fail(theirs.error());
  auto* a = reinterpret_cast<const TOKEN_USER*>(mine->data());
  auto* b = reinterpret_cast<const TOKEN_USER*>(theirs->data());
  // EqualSid answers FALSE for two different users too; only a set error
  // code tells a failure from that.
  ::SetLastError(ERROR_SUCCESS);
  if (::EqualSid(a->User.Sid, b->User.Sid)) return true;
  if (DWORD code = ::GetLastError(); code != ERROR_SUCCESS) return fail(codeErr("EqualSid", code));
  return false;
}

}  // namespace

result<std::string> tokenUser(void* token) { return sidText(userOf(static_cast<HANDLE>(token))); }

result<std::string> processUser(uint32_t pid) {
  if (pid == ::GetCurrentProcessId()) return sidText(ownUser());
  return sidText(processUserSid(pid));
}

result<std::string> peerUser(const std::string& clientIP, uint16_t clientPort, uint16_t serverPort) {
  auto pid = clientOwner(clientIP, clientPort, serverPort);
  if (!pid) return fail(pid.error());
  if (!*pid) return "";
  return processUser(**pid);
}

bool sameUserPeer(const std::string& clientIP, uint16_t clientPort, uint16_t serverPort) {
  auto same = sameUser(clientIP, clientPort, serverPort);
  if (!same) {
    logOnce("same-user check", same.error());
    return false;
  }
  return *same;
}

std::string systemUserId() { return "S-1-5-18"; }

}  // namespace kv
