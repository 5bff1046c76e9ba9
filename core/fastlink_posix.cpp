#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/fastlink.h"
#include "core/udpbatch.h"

namespace kv {

// Unconnected UDP sockets here never report other peers' ICMP errors.
void udpNoConnReset(std::intptr_t) {}

namespace {
// Datagrams a system call takes or gives at most.
constexpr std::size_t batchMax = 64;

boost::system::error_code errnoCode() { return boost::system::error_code(errno, boost::system::system_category()); }
}  // namespace

std::size_t udpReceiveBatch(udp::socket& s, std::span<udpIn> in, boost::system::error_code& ec) {
  ec = {};
  const std::size_t n = std::min(in.size(), batchMax);
  std::array<mmsghdr, batchMax> msgs{};
  std::array<iovec, batchMax> iov{};
  for (std::size_t i = 0; i < n; i++) {
    iov[i] = {in[i].buf.data(), in[i].buf.size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = in[i].from.data();
    msgs[i].msg_hdr.msg_namelen = socklen_t(in[i].from.capacity());
  }
  for (;;) {
    int got = ::recvmmsg(s.native_handle(), msgs.data(), unsigned(n), MSG_DONTWAIT, nullptr);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ec = errno == EAGAIN || errno == EWOULDBLOCK ? boost::system::error_code(asio::error::would_block) : errnoCode();
      return 0;
    }
    // Keep the whole ones, in order, at the front.
    std::size_t kept = 0;
    for (int i = 0; i < got; i++) {
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
      if (kept != std::size_t(i)) {
        std::memcpy(in[kept].buf.data(), in[i].buf.data(), msgs[i].msg_len);
        in[kept].from = in[i].from;
      }
      in[kept].from.resize(msgs[i].msg_hdr.msg_namelen);
      in[kept].size = msgs[i].msg_len;
      kept++;
    }
    if (kept > 0) return kept;
    // Only over-long ones: look again.
    for (int i = 0; i < got; i++) {
      msgs[i].msg_hdr.msg_namelen = socklen_t(in[i].from.capacity());
      msgs[i].msg_hdr.msg_flags = 0;
    }
  }
}

std::size_t udpSendBatch(udp::socket& s, std::span<const std::uint8_t> head,
                         std::span<const std::span<const std::uint8_t>> bodies, const udp::endpoint& to,
                         boost::system::error_code& ec) {
  ec = {};
  std::size_t sent = 0;
  while (sent < bodies.size()) {
    const std::size_t n = std::min(bodies.size() - sent, batchMax);
    std::array<mmsghdr, batchMax> msgs{};
    std::array<std::array<iovec, 2>, batchMax> iov{};
    for (std::size_t i = 0; i < n; i++) {
      auto b = bodies[sent + i];
      iov[i][0] = {const_cast<std::uint8_t*>(head.data()), head.size()};
      iov[i][1] = {const_cast<std::uint8_t*>(b.data()), b.size()};
      msgs[i].msg_hdr.msg_iov = iov[i].data();
      msgs[i].msg_hdr.msg_iovlen = 2;
      msgs[i].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
      msgs[i].msg_hdr.msg_namelen = socklen_t(to.size());
    }
    int got = ::sendmmsg(s.native_handle(), msgs.data(), unsigned(n), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ec = errno == EAGAIN || errno == EWOULDBLOCK ? boost::system::error_code(asio::error::would_block) : errnoCode();
      return sent;
    }
    sent += std::size_t(got);
  }
  return sent;
}

}  // namespace kv
