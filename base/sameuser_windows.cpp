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

#include "base/net.h"
#include "base/sameuser.h"
#include "base/text.h"
#include "base/winutil.h"

namespace kv {
namespace {

// The TCP table of one address family with owning process ids.
std::vector<unsigned char> tcpTable(ULONG family) {
  std::vector<unsigned char> buf(16 * 1024);
  for (int tries = 0; tries < 5; tries++) {
    DWORD size = static_cast<DWORD>(buf.size());
    DWORD r = ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (r == NO_ERROR) return buf;
    if (r != ERROR_INSUFFICIENT_BUFFER) return {};
    buf.resize(size + 4096);  // connections come and go between the calls
  }
  return {};
}

std::optional<DWORD> ownerPid(uint32_t ipNet, uint16_t port, uint16_t remotePort) {
  auto v4 = tcpTable(AF_INET);
  if (!v4.empty()) {
    auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
    for (DWORD i = 0; i < t->dwNumEntries; i++) {
      const auto& r = t->table[i];
      if (r.dwLocalAddr == ipNet && ::ntohs(static_cast<u_short>(r.dwLocalPort)) == port &&
          ::ntohs(static_cast<u_short>(r.dwRemotePort)) == remotePort && r.dwState != MIB_TCP_STATE_TIME_WAIT)
        return r.dwOwningPid;
    }
  }
  // A dual-stack client socket shows its IPv4 address mapped into IPv6.
  auto v6 = tcpTable(AF_INET6);
  if (!v6.empty()) {
    unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(mapped + 12, &ipNet, 4);
    auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
    for (DWORD i = 0; i < t->dwNumEntries; i++) {
      const auto& r = t->table[i];
      if (std::memcmp(r.ucLocalAddr, mapped, 16) == 0 && ::ntohs(static_cast<u_short>(r.dwLocalPort)) == port &&
          ::ntohs(static_cast<u_short>(r.dwRemotePort)) == remotePort && r.dwState != MIB_TCP_STATE_TIME_WAIT)
        return r.dwOwningPid;
    }
  }
  return std::nullopt;
}

// The user SID of a process token, copied out.
std::vector<unsigned char> tokenUser(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  return buf;
}

std::vector<unsigned char> processUser(DWORD pid) {
  uniqueHandle proc(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!proc) return {};
  uniqueHandle token;
  if (!::OpenProcessToken(proc.get(), TOKEN_QUERY, token.put())) return {};
  return tokenUser(token.get());
}

const std::vector<unsigned char>& ownUser() {
  static const std::vector<unsigned char> mine = [] {
    uniqueHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return std::vector<unsigned char>{};
    return tokenUser(token.get());
  }();
  return mine;
}

std::string sidText(const std::vector<unsigned char>& user) {
  if (user.empty()) return "";
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid, &text)) return "";
  localPtr<wchar_t> owner(text);
  return narrow(std::wstring(text));
}

// A connection just accepted can be missing from the table for a moment
// (Wine builds it from the host's socket list), so look again briefly
// before giving up.
std::optional<DWORD> clientOwner(const std::string& clientIP, uint16_t clientPort, uint16_t serverPort) {
  auto ip = parseIPv4(unmapIPv4(clientIP));
  if (!ip) return std::nullopt;
  uint32_t ipNet = ::htonl(*ip);
  auto pid = ownerPid(ipNet, clientPort, serverPort);
  for (int wait : {10, 50, 200}) {
    if (pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    pid = ownerPid(ipNet, clientPort, serverPort);
  }
  if (!pid || *pid == 0) return std::nullopt;
  return pid;
}

}  // namespace

std::string tokenUserId(void* token) { return sidText(tokenUser(static_cast<HANDLE>(token))); }

std::string processUserId(uint32_t pid) {
  if (pid == ::GetCurrentProcessId()) return sidText(ownUser());
  return sidText(processUser(pid));
}

std::string peerUserId(const std::string& clientIP, uint16_t clientPort, uint16_t serverPort) {
  auto pid = clientOwner(clientIP, clientPort, serverPort);
  return pid ? processUserId(*pid) : "";
}

bool sameUserPeer(const std::string& clientIP, uint16_t clientPort, uint16_t serverPort) {
  auto pid = clientOwner(clientIP, clientPort, serverPort);
  if (!pid) return false;
  if (*pid == ::GetCurrentProcessId()) return true;
  const auto& mine = ownUser();
  auto theirs = processUser(*pid);
  if (mine.empty() || theirs.empty()) return false;
  auto* a = reinterpret_cast<const TOKEN_USER*>(mine.data());
  auto* b = reinterpret_cast<const TOKEN_USER*>(theirs.data());
  return ::EqualSid(a->User.Sid, b->User.Sid) != FALSE;
}

}  // namespace kv
