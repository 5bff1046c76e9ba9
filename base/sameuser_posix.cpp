// The kernel's socket tables name the owning uid of every TCP socket; the
// client's end of our connection is the row whose local end is the peer's
// address and whose remote port is ours.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/net.h"
#include "base/proctcp_posix.h"
#include "base/sameuser.h"

namespace kv {
namespace {

constexpr int tcpTimeWait = 6;

// "0100007F:BB81" (IPv4) or 32 hex digits and a port (IPv6): the address
// as the kernel printed its 32-bit words in host order, so copying the
// words back gives the network-order bytes.
bool parseEnd(std::string_view s, std::string& ip, uint16_t& port) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = s.substr(0, colon);
  std::string portHex(s.substr(colon + 1));
  if (hex.size() != 8 && hex.size() != 32) return false;
  std::array<unsigned char, 16> b{};
  for (size_t w = 0; w < hex.size() / 8; w++) {
    std::string word(hex.substr(w * 8, 8));
    char* end = nullptr;
    unsigned long v = std::strtoul(word.c_str(), &end, 16);
    if (*end) return false;
    uint32_t v32 = static_cast<uint32_t>(v);
    std::memcpy(b.data() + w * 4, &v32, 4);
  }
  char* end = nullptr;
  unsigned long p = std::strtoul(portHex.c_str(), &end, 16);
  if (*end || p > 65535) return false;
  port = static_cast<uint16_t>(p);
  const unsigned char* v4 = nullptr;
  if (hex.size() == 8) {
    v4 = b.data();
  } else {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b.data(), mapped, 12) == 0) v4 = b.data() + 12;
  }
  // The panel listens on IPv4 only: other IPv6 rows are never ours.
  if (!v4) return false;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v4[0], v4[1], v4[2], v4[3]);
  ip = buf;
  return true;
}

// The owning uid of the socket whose local end is ip:port and whose remote
// port is remotePort, from one table file.
std::optional<unsigned> ownerIn(const char* file, const std::string& ip, uint16_t port, uint16_t remotePort) {
  std::optional<unsigned> owner;
  forEachProcTcpRow(file, [&](const procTcpRow& r) {
    std::string lip, rip;
    uint16_t lport = 0, rport = 0;
    if (!parseEnd(r.local, lip, lport) || !parseEnd(r.remote, rip, rport)) return true;
    if (lport != port || rport != remotePort || lip != ip) return true;
    // A socket in TIME_WAIT (or an orphan) has no owner any more, and the
    // same ends may stand again further on: loopback reuses a port that a
    // closed connection still holds in TIME_WAIT.
    if (r.state == tcpTimeWait || r.inode == 0) return true;
    owner = r.uid;
    return false;
  });
  return owner;
}

std::optional<unsigned> clientUid(const std::string& clientIP, uint16_t clientPort, uint16_t serverPort) {
  std::string ip = unmapIPv4(clientIP);
  auto uid = ownerIn("/proc/net/tcp", ip, clientPort, serverPort);
  if (!uid) uid = ownerIn("/proc/net/tcp6", ip, clientPort, serverPort);
  return uid;
}

}  // namespace

bool sameUserPeer(const std::string& clientIP, uint16_t clientPort, uint16_t serverPort) {
  auto uid = clientUid(clientIP, clientPort, serverPort);
  return uid && *uid == static_cast<unsigned>(::geteuid());
}

result<std::string> peerUser(const std::string& clientIP, uint16_t clientPort, uint16_t serverPort) {
  auto uid = clientUid(clientIP, clientPort, serverPort);
  return uid ? std::to_string(*uid) : "";
}

result<std::string> processUser(uint32_t pid) {
  struct stat st {};
  std::string dir = "/proc/" + std::to_string(pid);
  if (::stat(dir.c_str(), &st) != 0) {
    // A process that is gone has no user; any other refusal is a failure.
    if (errno == ENOENT) return "";
    return fail("stat " + dir + ": " + std::strerror(errno));
  }
  return std::to_string(st.st_uid);
}

result<std::string> tokenUser(void*) { return std::to_string(::geteuid()); }

std::string systemUserId() { return "0"; }

}  // namespace kv
