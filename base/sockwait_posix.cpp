#include <poll.h>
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

int lastSocketError() { return errno; }

}  // namespace kv
