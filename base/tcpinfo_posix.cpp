// Linux keeps the byte counts in the kernel's own TCP_INFO layout, which is
// newer than the C library's copy of it.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "base/tcpinfo.h"

namespace kv {

result<void> readTCPCounters(nativeSocket s, uint32_t& rttUs, uint32_t& bytesRetrans, uint64_t& bytesOut) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
    return fail(std::string("getsockopt TCP_INFO: ") + std::strerror(errno));
  // Kernels before the byte counts give a shorter structure.
  if (len < offsetof(tcp_info, tcpi_bytes_retrans) + sizeof info.tcpi_bytes_retrans)
    return fail("getsockopt TCP_INFO: a short answer of " + std::to_string(len) + " bytes");
  rttUs = info.tcpi_rtt;
  bytesRetrans = static_cast<uint32_t>(info.tcpi_bytes_retrans);
  bytesOut = info.tcpi_bytes_sent;
  return {};
}

}  // namespace kv
