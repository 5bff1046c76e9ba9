#include <winsock2.h>

#include "core/fastlink.h"

namespace kv {

namespace {
// WSAIoctl code that controls whether an ICMP port-unreachable makes the
// next receive on an unconnected UDP socket fail with WSAECONNRESET.
constexpr DWORD udpConnResetIoctl = IOC_IN | IOC_VENDOR | 12;
}  // namespace

void udpNoConnReset(std::intptr_t s) {
  BOOL report = FALSE;
  DWORD got = 0;
  ::WSAIoctl(static_cast<SOCKET>(s), udpConnResetIoctl, &report, sizeof report, nullptr, 0, &got, nullptr, nullptr);
}

}  // namespace kv
