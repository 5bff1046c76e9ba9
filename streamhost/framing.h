// The stream connection's unit, both directions: one ASCII type letter, the
// payload length as an unsigned 32-bit big-endian number, the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net.h"

namespace kv {

// The largest payload the Mac may send us (and the SYSTEM host's input stream takes).
inline constexpr size_t maxInboundPayload = 4096;

// One framed message.
std::string frame(char type, std::string_view payload);

struct streamMsg {
  char type = 0;
  std::string payload;
};

// Reads one message. A payload announced longer than maxLen fails with
// "message too large" before any of it is read; read errors are returned
// as the connection gives them ("EOF", "i/o timeout", ...).
result<streamMsg> readMessage(netConn& c, size_t maxLen = maxInboundPayload);

// Big-endian fields inside payloads.
inline uint16_t getBE16(std::string_view p, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[at]) << 8 | static_cast<uint8_t>(p[at + 1]));
}
inline uint32_t getBE32(std::string_view p, size_t at) { return uint32_t(getBE16(p, at)) << 16 | getBE16(p, at + 2); }
inline uint64_t getBE64(std::string_view p, size_t at) { return uint64_t(getBE32(p, at)) << 32 | getBE32(p, at + 4); }
inline void putBE16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}
inline void putBE32(std::string& out, uint32_t v) {
  putBE16(out, static_cast<uint16_t>(v >> 16));
  putBE16(out, static_cast<uint16_t>(v & 0xFFFF));
}
inline void putBE64(std::string& out, uint64_t v) {
  putBE32(out, static_cast<uint32_t>(v >> 32));
  putBE32(out, static_cast<uint32_t>(v & 0xFFFFFFFF));
}

}  // namespace kv
