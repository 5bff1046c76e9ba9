#include <winsock2.h>
#include <mstcpip.h>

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

bool socketHasData(nativeSocket s) {
  u_long n = 0;
  return ::ioctlsocket(static_cast<SOCKET>(s), FIONREAD, &n) == 0 && n > 0;
}

int lastSocketError() { return ::WSAGetLastError(); }

bool setKeepAlive(nativeSocket s, int idleSecs, int intervalSecs, int /*probes*/) {
  tcp_keepalive ka{};
  ka.onoff = 1;
  ka.keepalivetime = static_cast<ULONG>(idleSecs) * 1000;
  ka.keepaliveinterval = static_cast<ULONG>(intervalSecs) * 1000;
  DWORD got = 0;
  return ::WSAIoctl(static_cast<SOCKET>(s), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr) ==
         0;
}

}  // namespace kv
