#include "base/asio.h"

#include <array>

#include "core/fastlink.h"
#include "core/udpbatch.h"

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

// Winsock has no call for a run of datagrams: one receive each, until none
// is waiting.
std::size_t udpReceiveBatch(udp::socket& s, std::span<udpIn> in, boost::system::error_code& ec) {
  ec = {};
  std::size_t n = 0;
  while (n < in.size()) {
    boost::system::error_code e;
    std::size_t got = s.receive_from(asio::buffer(in[n].buf.data(), in[n].buf.size()), in[n].from, 0, e);
    // A datagram longer than the buffer is reported as an error (or, under
    // Wine, as one of no bytes); it is noise to us, not a broken socket.
    if (e == asio::error::message_size || (!e && got == 0)) continue;
    if (e) {
      if (n == 0) ec = e;
      return n;
    }
    in[n++].size = got;
  }
  return n;
}

std::size_t udpSendBatch(udp::socket& s, std::span<const std::uint8_t> head,
                         std::span<const std::span<const std::uint8_t>> bodies, const udp::endpoint& to,
                         boost::system::error_code& ec) {
  ec = {};
  std::size_t sent = 0;
  for (auto b : bodies) {
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head.data(), head.size()),
                                                  asio::buffer(b.data(), b.size())};
    s.send_to(parts, to, 0, ec);
    if (ec) return sent;
    sent++;
  }
  return sent;
}

}  // namespace kv
