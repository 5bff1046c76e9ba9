#include "base/png.h"

#include <png.h>

#include <csetjmp>
#include <vector>

namespace kv {

// libpng's errors long-jump back to the setjmp in writeRows, which holds no
// object with a destructor of its own; whatever it fills belongs to its caller.
namespace {

[[noreturn]] void pngFail(png_structp p, png_const_charp) { std::longjmp(png_jmpbuf(p), 1); }
void pngQuiet(png_structp, png_const_charp) {}

void appendToString(png_structp p, png_bytep data, size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(p));
  try {
    out->append(reinterpret_cast<const char*>(data), n);
  } catch (...) {
    png_error(p, "out of memory");
  }
}

void flushNothing(png_structp) {}

bool writeRows(png_structp p, png_infop info, uint32_t w, uint32_t h, pngRowSource& src, std::vector<uint8_t>& scratch,
               std::string& out, pngStyle style) {
  if (setjmp(png_jmpbuf(p))) return false;
  png_set_write_fn(p, &out, appendToString, flushNothing);
  png_set_IHDR(p, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (style.level >= 0) png_set_compression_level(p, style.level);
  if (style.subFilterOnly) png_set_filter(p, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(p, info);
  for (uint32_t y = 0; y < h; y++) png_write_row(p, src.row(y, scratch.data()));
  png_write_end(p, nullptr);
  return true;
}

}  // namespace

result<std::string> writePNG(uint32_t w, uint32_t h, pngRowSource& src, pngStyle style) {
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngQuiet);
  if (!p) return fail("png: out of memory");
  png_infop info = png_create_info_struct(p);
  std::vector<uint8_t> scratch(static_cast<size_t>(w) * 4);
  std::string out;
  out.reserve(static_cast<size_t>(w) * h / 4);
  bool ok = info && writeRows(p, info, w, h, src, scratch, out, style);
  png_destroy_write_struct(&p, info ? &info : nullptr);
  if (!ok) return fail("png: the picture could not be written");
  return out;
}

}  // namespace kv
