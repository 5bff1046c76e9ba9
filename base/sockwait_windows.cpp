#include <winsock2.h>

#include "base/sockwait.h"

namespace kv {

sockReady waitSocket(nativeSocket s, bool forWrite, int ms) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(s);
  p.events = forWrite ? POLLWRNORM : POLLRDNORM;
  int n = ::WSAPoll(&p, 1, ms);
  if (n == SOCKET_ERROR) return sockReady::failed;
  if (n == 0) return sockReady::timeout;
  return sockReady::ready;
}

void shutdownSocket(nativeSocket s) { ::shutdown(static_cast<SOCKET>(s), SD_BOTH); }

int lastSocketError() { return ::WSAGetLastError(); }

}  // namespace kv
