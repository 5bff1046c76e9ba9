// 32-bit BMP pictures with alpha: opaque inside a box, transparent around it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace kv {

inline std::string makeBmp(int32_t w, int32_t h, bool bottomUp, int l, int t, int r, int b) {
  const uint32_t offset = 54, size = offset + 4u * uint32_t(w) * uint32_t(h);
  std::string out(size, '\0');
  auto put32 = [&](std::size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
  auto put16 = [&](std::size_t at, uint16_t v) { std::memcpy(out.data() + at, &v, 2); };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, size);
  put32(10, offset);
  put32(14, 40);
  put32(18, uint32_t(w));
  put32(22, uint32_t(bottomUp ? h : -h));
  put16(26, 1);
  put16(28, 32);
  for (int32_t y = 0; y < h; ++y) {
    int32_t stored = bottomUp ? h - 1 - y : y;
    for (int32_t x = 0; x < w; ++x) {
      bool in = x >= l && x < w - r && y >= t && y < h - b;
      std::size_t at = offset + (std::size_t(stored) * w + x) * 4;
      out[at] = '\x40';
      out[at + 3] = in ? '\xff' : '\x00';
    }
  }
  return out;
}

}  // namespace kv
