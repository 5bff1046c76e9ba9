// A development aid for `make run`, never installed or shipped: shows the
// control panel of a Kelvara.exe running under Wine to a browser on the same
// Linux machine.
//
//   kelvara-panel-forward LISTEN_PORT PANEL_PORT
//
// The panel serves only the signed-in user's own Windows programs, and a
// Linux browser is no Windows program at all, so it is refused. This program
// is one: started under Wine as the same user, it listens on
// 127.0.0.1:LISTEN_PORT and carries each connection's bytes unchanged to the
// panel on 127.0.0.1:PANEL_PORT, which then sees a connection of its own user.
// The browser's Host header (127.0.0.1:LISTEN_PORT) is one the panel takes.
//
// So that it opens the panel to no one else, a connection is carried only
// when the Linux user owning its client end (from /proc/net/tcp, seen through
// Wine's Z: drive) is the user this program runs as; anything else is closed.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/taskgroup.h"

namespace {

std::atomic<int> openConns{0};
constexpr int maxConns = 64;

// One owner per socket: closed on every path.
class ownedSocket {
 public:
  explicit ownedSocket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  ownedSocket(const ownedSocket&) = delete;
  ownedSocket& operator=(const ownedSocket&) = delete;
  ~ownedSocket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  SOCKET get() const { return s_; }
  explicit operator bool() const { return s_ != INVALID_SOCKET; }

 private:
  SOCKET s_;
};

std::optional<unsigned long> linuxUidOfSelf() {
  std::ifstream in("Z:\\proc\\self\\status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream f(line.substr(4));
      unsigned long uid = 0;
      if (f >> uid) return uid;
    }
  }
  return std::nullopt;
}

// The uid column of the socket whose local port is `local` and remote port
// `remote` in one of the kernel's TCP tables.
std::optional<unsigned long> socketUid(const char* table, unsigned local, unsigned remote) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, loc, rem, st, queues, timer, retr;
    unsigned long uid = 0;
    if (!(f >> sl >> loc >> rem >> st >> queues >> timer >> retr >> uid)) continue;
    auto port = [](const std::string& a) -> unsigned {
      auto colon = a.rfind(':');
      return colon == std::string::npos ? 0 : static_cast<unsigned>(std::strtoul(a.c_str() + colon + 1, nullptr, 16));
    };
    if (port(loc) == local && port(rem) == remote) return uid;
  }
  return std::nullopt;
}

bool clientIsSameUser(const sockaddr_in& peer, unsigned listenPort, unsigned long self) {
  unsigned clientPort = ntohs(peer.sin_port);
  for (int wait : {0, 10, 50, 200}) {
    if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    for (const char* t : {"Z:\\proc\\net\\tcp", "Z:\\proc\\net\\tcp6"}) {
      if (auto uid = socketUid(t, clientPort, listenPort)) return *uid == self;
    }
  }
  return false;
}

void pump(SOCKET from, SOCKET to) {
  char buf[16384];
  for (;;) {
    int n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) break;
    for (int sent = 0; sent < n;) {
      int m = ::send(to, buf + sent, n - sent, 0);
      if (m <= 0) {
        ::shutdown(from, SD_BOTH);
        ::shutdown(to, SD_BOTH);
        return;
      }
      sent += m;
    }
  }
  ::shutdown(to, SD_SEND);
}

void carry(SOCKET accepted, unsigned panelPort) {
  ownedSocket client(accepted);
  ownedSocket panel(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(panelPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!panel || ::connect(panel.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    std::fprintf(stderr, "panel-forward: the panel on port %u does not answer (error %d)\n", panelPort,
                 ::WSAGetLastError());
    return;
  }
  std::thread up(pump, client.get(), panel.get());
  pump(panel.get(), client.get());
  up.join();
}

bool parsePort(const char* s, unsigned& out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 10);
  if (!*s || *end || v == 0 || v > 65535) return false;
  out = static_cast<unsigned>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned listenPort = 0, panelPort = 0;
  if (argc != 3 || !parsePort(argv[1], listenPort) || !parsePort(argv[2], panelPort)) {
    std::fprintf(stderr, "usage: kelvara-panel-forward LISTEN_PORT PANEL_PORT\n");
    return 2;
  }
  auto self = linuxUidOfSelf();
  if (!self) {
    std::fprintf(stderr, "panel-forward: this runs under Wine only (no Z:\\proc\\self\\status to read)\n");
    return 1;
  }
  WSADATA wsa;
  if (int rc = ::WSAStartup(MAKEWORD(2, 2), &wsa); rc != 0) {
    std::fprintf(stderr, "panel-forward: WSAStartup failed (error %d)\n", rc);
    return 1;
  }
  ownedSocket ls(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<u_short>(listenPort));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!ls || ::bind(ls.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(ls.get(), SOMAXCONN) != 0) {
    std::fprintf(stderr, "panel-forward: cannot listen on 127.0.0.1:%u (error %d)\n", listenPort, ::WSAGetLastError());
    return 1;
  }
  std::printf("panel-forward: 127.0.0.1:%u carries to the panel on 127.0.0.1:%u\n", listenPort, panelPort);
  std::fflush(stdout);
  // Each connection's thread is joined once it has ended (on a later
  // accept), never detached.
  kv::taskGroup conns;
  for (;;) {
    sockaddr_in peer{};
    int len = sizeof peer;
    SOCKET c = ::accept(ls.get(), reinterpret_cast<sockaddr*>(&peer), &len);
    if (c == INVALID_SOCKET) continue;
    if (openConns.load() >= maxConns || !clientIsSameUser(peer, listenPort, *self)) {
      ownedSocket refused(c);
      continue;
    }
    openConns++;
    conns.spawn([c, panelPort] {
      carry(c, panelPort);
      openConns--;
    });
  }
}
