#include "appwindows/iconpng.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include "base/crypto.h"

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

namespace {

// libpng reports errors by a long jump back into pngInto; nothing with a
// destructor lives between the setjmp and the calls that may jump.
[[noreturn]] void pngJump(png_structp p, png_const_charp) { std::longjmp(png_jmpbuf(p), 1); }
void pngSilent(png_structp, png_const_charp) {}

void pngAppend(png_structp p, png_bytep data, size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(p));
  try {
    out->append(reinterpret_cast<const char*>(data), n);
  } catch (...) {
    png_error(p, "out of memory");
  }
}
void pngNoFlush(png_structp) {}

bool pngInto(png_structp p, png_infop info, std::string& out, const std::vector<png_bytep>& rows, uint32_t w,
             uint32_t h) {
  if (setjmp(png_jmpbuf(p))) return false;
  png_set_write_fn(p, &out, pngAppend, pngNoFlush);
  png_set_IHDR(p, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  png_write_image(p, const_cast<png_bytepp>(rows.data()));
  png_write_end(p, nullptr);
  return true;
}

}  // namespace

std::string pngBase64(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() != size_t{width} * height * 4) return "";
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngJump, pngSilent);
  if (!p) return "";
  png_infop info = png_create_info_struct(p);
  if (!info) {
    png_destroy_write_struct(&p, nullptr);
    return "";
  }
  std::vector<png_bytep> rows(height);
  for (uint32_t y = 0; y < height; y++) rows[y] = const_cast<png_bytep>(rgba.data() + size_t{y} * width * 4);
  std::string out;
  bool ok = pngInto(p, info, out, rows, width, height);
  png_destroy_write_struct(&p, &info);
  return ok ? base64Encode(out) : "";
}

}  // namespace kv
