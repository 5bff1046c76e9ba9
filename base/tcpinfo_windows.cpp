// SIO_TCP_INFO came with Windows 10 1703; an older system refuses the call,
// and the caller then has no counters.
#undef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#include <winsock2.h>
// after winsock2.h, which it builds on
#include <mstcpip.h>

#include <string>

#include "base/tcpinfo.h"
#include "base/winutil.h"

namespace kv {

result<void> readTCPCounters(nativeSocket s, uint32_t& rttUs, uint32_t& bytesRetrans, uint64_t& bytesOut) {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD got = 0;
  if (::WSAIoctl(static_cast<SOCKET>(s), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr,
                 nullptr) != 0)
    return fail(codeErr("WSAIoctl SIO_TCP_INFO", static_cast<DWORD>(::WSAGetLastError())));
  if (got < 72) return fail("WSAIoctl SIO_TCP_INFO: a short answer of " + std::to_string(got) + " bytes");
  rttUs = info.RttUs;
  bytesRetrans = info.BytesRetrans;
  bytesOut = info.BytesOut;
  return {};
}

}  // namespace kv
