// SIO_TCP_INFO came with Windows 10 1703; an older system refuses the call,
// and the caller then has no counters.
#undef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#include <winsock2.h>
// after winsock2.h, which it builds on
#include <mstcpip.h>

#include "base/tcpinfo.h"

namespace kv {

bool readTCPCounters(nativeSocket s, uint32_t& rttUs, uint32_t& bytesRetrans, uint64_t& bytesOut) {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD got = 0;
  if (::WSAIoctl(static_cast<SOCKET>(s), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr,
                 nullptr) != 0)
    return false;
  if (got < 72) return false;
  rttUs = info.RttUs;
  bytesRetrans = info.BytesRetrans;
  bytesOut = info.BytesOut;
  return true;
}

}  // namespace kv
