// FLV bytes as the encoder writes them, made up for the benchmarks: video
// tags with H.264 pictures of a chosen size.
#pragma once

#include <cstdint>
#include <string>

namespace kv::bench {

// One video tag at ts milliseconds holding data, with its back pointer.
inline std::string flvTag(uint32_t ts, const std::string& data) {
  std::string t;
  uint32_t n = static_cast<uint32_t>(data.size());
  t += char(9), t += char(n >> 16), t += char(n >> 8), t += char(n);
  t += char(ts >> 16), t += char(ts >> 8), t += char(ts), t += char(ts >> 24), t += std::string(3, '\0');
  t += data;
  uint32_t prev = n + 11;
  t += char(prev >> 24), t += char(prev >> 16), t += char(prev >> 8), t += char(prev);
  return t;
}

// An AVC picture tag body of about `bytes` bytes, a key picture or not.
inline std::string flvPicture(bool key, size_t bytes) {
  std::string d(key ? "\x17\x01\x00\x00\x00" : "\x27\x01\x00\x00\x00", 5);
  uint32_t n = static_cast<uint32_t>(bytes - 4);
  d += char(n >> 24), d += char(n >> 16), d += char(n >> 8), d += char(n);
  d += std::string(n, key ? '\x65' : '\x41');
  return d;
}

}  // namespace kv::bench
