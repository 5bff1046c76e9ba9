// Batched datagram calls on a non-blocking UDP socket: one system call for a
// run of datagrams where the system has one (Linux: recvmmsg / sendmmsg),
// one call a datagram elsewhere.
#pragma once

#include "base/asio.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace kv {

struct udpIn {
  std::span<std::uint8_t> buf;  // where the datagram goes
  std::size_t size = 0;         // what came
  udp::endpoint from;
};

// Takes the datagrams already waiting, up to in.size(), and returns how many;
// none with ec set (would_block when nothing was waiting). A datagram longer
// than its buffer is dropped.
std::size_t udpReceiveBatch(udp::socket& s, std::span<udpIn> in, boost::system::error_code& ec);

// Sends head and then each body as one datagram each, to one address;
// returns how many went, ec set for the one that did not.
std::size_t udpSendBatch(udp::socket& s, std::span<const std::uint8_t> head,
                         std::span<const std::span<const std::uint8_t>> bodies, const udp::endpoint& to,
                         boost::system::error_code& ec);

}  // namespace kv
