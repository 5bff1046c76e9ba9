#include "base/png.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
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

bool hasPNGSignature(std::string_view bytes) { return bytes.starts_with(pngSignature); }

bool pictureSizeAllowed(uint64_t w, uint64_t h) {
  return w > 0 && h > 0 && w <= pictureSideLimit && h <= pictureSideLimit && w * h <= picturePixelLimit;
}

// ---- Reading. The same long-jump rule as for writing holds in readRows.
namespace {

struct pngSource {
  std::string_view data;
  size_t pos = 0;
};

void readFromMemory(png_structp p, png_bytep out, size_t n) {
  auto* src = static_cast<pngSource*>(png_get_io_ptr(p));
  if (src->data.size() - src->pos < n) png_error(p, "truncated");
  std::memcpy(out, src->data.data() + src->pos, n);
  src->pos += n;
}

enum class pngOutcome { ok, unreadable, tooLarge };

pngOutcome readRows(png_structp p, png_infop info, pngSource& src, pngRowSink& sink, std::vector<uint8_t>& buffer,
                    std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(p))) return pngOutcome::unreadable;
  png_set_read_fn(p, &src, readFromMemory);
  png_read_info(p, info);
  const png_uint_32 w = png_get_image_width(p, info), h = png_get_image_height(p, info);
  if (!pictureSizeAllowed(w, h)) return pngOutcome::tooLarge;
  const int type = png_get_color_type(p, info);
  const int depth = png_get_bit_depth(p, info);
  const bool trns = png_get_valid(p, info, PNG_INFO_tRNS) != 0;
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(p);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(p);
  if (trns) png_set_tRNS_to_alpha(p);
  if (depth == 16) png_set_strip_16(p);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(p);
  if (!(type & PNG_COLOR_MASK_ALPHA) && !trns) png_set_add_alpha(p, 0xff, PNG_FILLER_AFTER);
  const bool interlaced = png_set_interlace_handling(p) > 1;
  png_read_update_info(p, info);
  const size_t rowBytes = static_cast<size_t>(w) * 4;
  if (png_get_rowbytes(p, info) != rowBytes) return pngOutcome::unreadable;
  sink.begin(w, h);
  if (!interlaced) {
    buffer.resize(rowBytes);
    for (png_uint_32 y = 0; y < h; y++) {
      png_read_row(p, buffer.data(), nullptr);
      sink.row(y, buffer.data());
    }
    return pngOutcome::ok;
  }
  // The passes of an interlaced picture fill every row several times.
  buffer.resize(rowBytes * h);
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; y++) rows[y] = buffer.data() + y * rowBytes;
  png_read_image(p, rows.data());
  for (png_uint_32 y = 0; y < h; y++) sink.row(y, rows[y]);
  return pngOutcome::ok;
}

}  // namespace

result<void> readPNG(std::string_view png, pngRowSink& sink) {
  if (!hasPNGSignature(png)) return fail("the picture could not be read");
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngQuiet);
  if (!p) return fail("the picture could not be read");
  png_infop info = png_create_info_struct(p);
  std::vector<uint8_t> buffer;
  std::vector<png_bytep> rows;
  pngSource src{png, 0};
  pngOutcome got = info ? readRows(p, info, src, sink, buffer, rows) : pngOutcome::unreadable;
  png_destroy_read_struct(&p, info ? &info : nullptr, nullptr);
  if (got == pngOutcome::tooLarge) return fail("the picture is too large");
  if (got != pngOutcome::ok) return fail("the picture could not be read");
  return {};
}

result<picture> decodePNG(std::string_view png) {
  struct toPicture final : pngRowSink {
    picture pic;
    void begin(uint32_t w, uint32_t h) override {
      pic.width = w;
      pic.height = h;
      pic.rgba.resize(static_cast<size_t>(w) * h * 4);
    }
    void row(uint32_t y, const uint8_t* rgba) override {
      std::memcpy(pic.rgba.data() + static_cast<size_t>(y) * pic.width * 4, rgba, static_cast<size_t>(pic.width) * 4);
    }
  } sink;
  if (auto r = readPNG(png, sink); !r) return fail(r.error());
  return std::move(sink.pic);
}

}  // namespace kv
