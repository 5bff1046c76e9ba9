#include "appwindows/iconpng.h"

#include <algorithm>
#include <cstring>

#include "base/crypto.h"
#include "base/png.h"

namespace kv {

std::vector<uint8_t> straightRGBAFromPremultiplied(std::string_view bgra) {
  const size_t n = bgra.size() / 4;
  std::vector<uint8_t> out(n * 4);
  bool anyAlpha = false;
  for (size_t i = 0; i < n; i++) anyAlpha = anyAlpha || bgra[i * 4 + 3] != 0;
  for (size_t i = 0; i < n; i++) {
    const auto* p = reinterpret_cast<const uint8_t*>(bgra.data() + i * 4);
    unsigned a = anyAlpha ? p[3] : 255;
    unsigned b = p[0], g = p[1], r = p[2];
    if (a >= 1 && a <= 254) {
      // A premultiplied component is never above its alpha; a bitmap that
      // breaks that rule must still not wrap around.
      auto un = [a](unsigned c) { return std::min(c * 255 / a, 255u); };
      r = un(r), g = un(g), b = un(b);
    }
    uint8_t* q = out.data() + i * 4;
    q[0] = static_cast<uint8_t>(r), q[1] = static_cast<uint8_t>(g), q[2] = static_cast<uint8_t>(b);
    q[3] = static_cast<uint8_t>(a);
  }
  return out;
}

std::vector<uint8_t> straightRGBAFromIcon(std::string_view bgra, std::string_view mask) {
  const size_t n = bgra.size() / 4;
  std::vector<uint8_t> out(n * 4);
  bool anyAlpha = false;
  for (size_t i = 0; i < n; i++) anyAlpha = anyAlpha || bgra[i * 4 + 3] != 0;
  for (size_t i = 0; i < n; i++) {
    const auto* p = reinterpret_cast<const uint8_t*>(bgra.data() + i * 4);
    uint8_t* q = out.data() + i * 4;
    q[0] = p[2], q[1] = p[1], q[2] = p[0];
    if (anyAlpha) {
      q[3] = p[3];
    } else {
      q[3] = i < mask.size() && mask[i] != 0 ? 0 : 255;
    }
  }
  return out;
}

std::string pngBase64(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() != size_t{width} * height * 4) return "";
  struct fromPixels final : pngRowSource {
    const std::vector<uint8_t>& rgba;
    uint32_t width;
    fromPixels(const std::vector<uint8_t>& px, uint32_t w) : rgba(px), width(w) {}
    const uint8_t* row(uint32_t y, uint8_t*) override { return rgba.data() + size_t{y} * width * 4; }
  } src(rgba, width);
  auto png = writePNG(width, height, src);
  return png ? base64Encode(*png) : "";
}

}  // namespace kv
