#include "bridge/picture.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace kv {

bool hasPNGSignature(std::string_view bytes) {
  return bytes.starts_with(pngSignature);
}

namespace {

uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               static_cast<uint8_t>(b[at + 1]) << 8);
}

void put32(std::string &s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++)
    s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

constexpr uint32_t biRGB = 0;
constexpr uint32_t biBitfields = 3;
constexpr size_t infoHeaderSize = 40;

bool sizeAllowed(uint64_t w, uint64_t h) {
  return w > 0 && h > 0 && w <= pictureSideLimit && h <= pictureSideLimit &&
         w * h <= picturePixelLimit;
}

} // namespace

std::optional<picture> dibToImage(std::string_view dib) {
  // Every quantity below is 64-bit: a header may claim any 32-bit values.
  const uint64_t size = dib.size();
  if (size < infoHeaderSize)
    return std::nullopt;
  const uint64_t headerSize = le32(dib, 0);
  const int64_t width = static_cast<int32_t>(le32(dib, 4));
  const int64_t height = static_cast<int32_t>(le32(dib, 8));
  const uint16_t bits = le16(dib, 14);
  const uint32_t compression = le32(dib, 16);
  const uint64_t colorsUsed = le32(dib, 32);
  if (headerSize < infoHeaderSize || headerSize > size)
    return std::nullopt;
  if (width <= 0 || height == 0)
    return std::nullopt;
  const uint64_t w = static_cast<uint64_t>(width);
  const uint64_t h = static_cast<uint64_t>(height < 0 ? -height : height);
  if (!sizeAllowed(w, h))
    return std::nullopt;
  if (bits != 24 && bits != 32)
    return std::nullopt;
  if (compression != biRGB && compression != biBitfields)
    return std::nullopt;
  // The three colour masks follow a plain 40-byte header; longer headers
  // carry them inside. A colour table, when the header counts one, comes
  // before the pixels too.
  uint64_t start = headerSize;
  if (compression == biBitfields && headerSize == infoHeaderSize)
    start += 12;
  start += colorsUsed * 4;
  const uint64_t rowBytes = (w * bits / 8 + 3) / 4 * 4;
  if (start > size || (size - start) / rowBytes < h)
    return std::nullopt;

  picture p;
  p.width = static_cast<uint32_t>(w);
  p.height = static_cast<uint32_t>(h);
  p.rgba.resize(w * h * 4);
  const bool bottomUp = height > 0;
  const size_t step = bits / 8;
  bool anyAlpha = false;
  for (uint64_t y = 0; y < h; y++) {
    const uint64_t srcRow = bottomUp ? h - 1 - y : y;
    auto *src = reinterpret_cast<const uint8_t *>(dib.data()) + start +
                srcRow * rowBytes;
    uint8_t *dst = p.rgba.data() + y * w * 4;
    for (uint64_t x = 0; x < w; x++, src += step, dst += 4) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = step == 4 ? src[3] : 255;
      anyAlpha |= step == 4 && src[3] != 0;
    }
  }
  // Most programs leave the fourth byte of a 32-bit bitmap at 0: no alpha.
  if (step == 4 && !anyAlpha)
    for (size_t i = 3; i < p.rgba.size(); i += 4)
      p.rgba[i] = 255;
  return p;
}

std::string imageToDIB(const picture &p) {
  const uint64_t w = p.width, h = p.height;
  std::string out(infoHeaderSize + w * h * 4, '\0');
  put32(out, 0, infoHeaderSize);
  put32(out, 4, p.width);
  put32(out, 8, p.height);
  out[12] = 1;  // planes
  out[14] = 32; // bits a pixel
  put32(out, 16, biRGB);
  put32(out, 20, static_cast<uint32_t>(w * h * 4));
  auto *dst = reinterpret_cast<uint8_t *>(out.data()) + infoHeaderSize;
  for (uint64_t y = 0; y < h; y++) {
    const uint8_t *src = p.rgba.data() + (h - 1 - y) * w * 4;
    for (uint64_t x = 0; x < w; x++, src += 4, dst += 4) {
      // Over opaque white: c·a + 255·(255 − a), rounded.
      const unsigned a = src[3], white = 255 * (255 - a);
      dst[0] = static_cast<uint8_t>((src[2] * a + white + 127) / 255);
      dst[1] = static_cast<uint8_t>((src[1] * a + white + 127) / 255);
      dst[2] = static_cast<uint8_t>((src[0] * a + white + 127) / 255);
      dst[3] = 255;
    }
  }
  return out;
}

// ---- libpng. Its errors long-jump back to the setjmp in the small
// functions below; they hold no object with a destructor of their own, and
// the buffers they fill belong to their callers.
namespace {

[[noreturn]] void pngFail(png_structp p, png_const_charp) {
  std::longjmp(png_jmpbuf(p), 1);
}
void pngQuiet(png_structp, png_const_charp) {}

struct pngSource {
  std::string_view data;
  size_t pos = 0;
};

void readFromMemory(png_structp p, png_bytep out, size_t n) {
  auto *src = static_cast<pngSource *>(png_get_io_ptr(p));
  if (src->data.size() - src->pos < n)
    png_error(p, "truncated");
  std::memcpy(out, src->data.data() + src->pos, n);
  src->pos += n;
}

void appendToString(png_structp p, png_bytep data, size_t n) {
  auto *out = static_cast<std::string *>(png_get_io_ptr(p));
  try {
    out->append(reinterpret_cast<const char *>(data), n);
  } catch (...) {
    png_error(p, "out of memory");
  }
}

void flushNothing(png_structp) {}

enum class pngOutcome { ok, unreadable, tooLarge };

pngOutcome readImage(png_structp p, png_infop info, pngSource &src,
                     picture &pic, std::vector<png_bytep> &rows) {
  if (setjmp(png_jmpbuf(p)))
    return pngOutcome::unreadable;
  png_set_read_fn(p, &src, readFromMemory);
  png_read_info(p, info);
  const png_uint_32 w = png_get_image_width(p, info),
                    h = png_get_image_height(p, info);
  if (!sizeAllowed(w, h))
    return pngOutcome::tooLarge;
  const int type = png_get_color_type(p, info);
  const int depth = png_get_bit_depth(p, info);
  const bool trns = png_get_valid(p, info, PNG_INFO_tRNS) != 0;
  if (type == PNG_COLOR_TYPE_PALETTE)
    png_set_palette_to_rgb(p);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8)
    png_set_expand_gray_1_2_4_to_8(p);
  if (trns)
    png_set_tRNS_to_alpha(p);
  if (depth == 16)
    png_set_strip_16(p);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(p);
  if (!(type & PNG_COLOR_MASK_ALPHA) && !trns)
    png_set_add_alpha(p, 0xff, PNG_FILLER_AFTER);
  png_set_interlace_handling(p);
  png_read_update_info(p, info);
  if (png_get_rowbytes(p, info) != static_cast<size_t>(w) * 4)
    return pngOutcome::unreadable;
  pic.width = w;
  pic.height = h;
  pic.rgba.resize(static_cast<size_t>(w) * h * 4);
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; y++)
    rows[y] = pic.rgba.data() + static_cast<size_t>(y) * w * 4;
  png_read_image(p, rows.data());
  return pngOutcome::ok;
}

bool writeImage(png_structp p, png_infop info, const picture &pic,
                std::vector<png_bytep> &rows, std::string &out, int level) {
  if (setjmp(png_jmpbuf(p)))
    return false;
  png_set_write_fn(p, &out, appendToString, flushNothing);
  png_set_IHDR(p, info, pic.width, pic.height, 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(p, level);
  // One cheap filter: at the fastest level, choosing among all five per row
  // costs more time than it saves bytes.
  png_set_filter(p, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_write_info(p, info);
  png_write_image(p, rows.data());
  png_write_end(p, nullptr);
  return true;
}

} // namespace

result<picture> decodePNG(std::string_view png) {
  if (!hasPNGSignature(png))
    return fail("the picture could not be read");
  png_structp p =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngQuiet);
  if (!p)
    return fail("the picture could not be read");
  png_infop info = png_create_info_struct(p);
  picture pic;
  std::vector<png_bytep> rows;
  pngSource src{png, 0};
  pngOutcome got =
      info ? readImage(p, info, src, pic, rows) : pngOutcome::unreadable;
  png_destroy_read_struct(&p, info ? &info : nullptr, nullptr);
  if (got == pngOutcome::tooLarge)
    return fail("the picture is too large");
  if (got != pngOutcome::ok)
    return fail("the picture could not be read");
  return pic;
}

result<std::string> encodePNG(const picture &pic, int level) {
  if (!sizeAllowed(pic.width, pic.height) ||
      pic.rgba.size() != static_cast<size_t>(pic.width) * pic.height * 4)
    return fail("the picture is too large");
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr,
                                          pngFail, pngQuiet);
  if (!p)
    return fail("png: out of memory");
  png_infop info = png_create_info_struct(p);
  std::vector<png_bytep> rows(pic.height);
  for (uint32_t y = 0; y < pic.height; y++)
    rows[y] = const_cast<png_bytep>(pic.rgba.data() +
                                    static_cast<size_t>(y) * pic.width * 4);
  std::string out;
  out.reserve(pic.rgba.size() / 4);
  bool ok = info && writeImage(p, info, pic, rows, out, level);
  png_destroy_write_struct(&p, info ? &info : nullptr);
  if (!ok)
    return fail("png: the picture could not be written");
  return out;
}

result<std::string> dibFromPNG(std::string_view png) {
  auto pic = decodePNG(png);
  if (!pic)
    return fail(pic.error());
  return imageToDIB(*pic);
}

} // namespace kv
