#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/sockwait.h"

namespace kv {

sockReady waitSocket(nativeSocket s, bool forWrite, int ms) {
  pollfd p{static_cast<int>(s), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  int n = ::poll(&p, 1, ms);
  if (n < 0) return errno == EINTR ? sockReady::timeout : sockReady::failed;
  if (n == 0) return sockReady::timeout;
  return sockReady::ready;  // errors and hang-ups show up on the following read or write
}

void shutdownSocket(nativeSocket s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

bool socketHasData(nativeSocket s) {
  int n = 0;
  return ::ioctl(static_cast<int>(s), FIONREAD, &n) == 0 && n > 0;
}

int lastSocketError() { return errno; }

bool setKeepAlive(nativeSocket s, int idleSecs, int intervalSecs, int probes) {
  int fd = static_cast<int>(s), on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSecs, sizeof idleSecs) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSecs, sizeof intervalSecs) == 0 &&
         ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

}  // namespace kv
