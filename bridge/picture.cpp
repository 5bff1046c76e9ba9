#include "bridge/picture.h"

#include <cstring>

#include "base/png.h"

namespace kv {

namespace {

uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

constexpr uint32_t biRGB = 0;
constexpr uint32_t biBitfields = 3;
constexpr size_t infoHeaderSize = 40;

// Where a bitmap's pixels lie, once every header field has been checked
// against the bytes present.
struct dibLayout {
  uint32_t width = 0, height = 0;
  bool bottomUp = true;
  unsigned step = 4;  // bytes a pixel
  uint64_t start = 0, rowBytes = 0;
  bool opaque = true;  // no alpha: 24 bits, or 32 with alpha 0 everywhere
};

std::optional<dibLayout> readDIBLayout(std::string_view dib) {
  // Every quantity below is 64-bit: a header may claim any 32-bit values.
  const uint64_t size = dib.size();
  if (size < infoHeaderSize) return std::nullopt;
  const uint64_t headerSize = le32(dib, 0);
  const int64_t width = static_cast<int32_t>(le32(dib, 4));
  const int64_t height = static_cast<int32_t>(le32(dib, 8));
  const uint16_t bits = le16(dib, 14);
  const uint32_t compression = le32(dib, 16);
  const uint64_t colorsUsed = le32(dib, 32);
  if (headerSize < infoHeaderSize || headerSize > size) return std::nullopt;
  if (width <= 0 || height == 0) return std::nullopt;
  const uint64_t w = static_cast<uint64_t>(width);
  const uint64_t h = static_cast<uint64_t>(height < 0 ? -height : height);
  if (!pictureSizeAllowed(w, h)) return std::nullopt;
  if (bits != 24 && bits != 32) return std::nullopt;
  if (compression != biRGB && compression != biBitfields) return std::nullopt;
  // The three colour masks follow a plain 40-byte header; longer headers
  // carry them inside. A colour table, when the header counts one, comes
  // before the pixels too.
  dibLayout l;
  l.start = headerSize;
  if (compression == biBitfields && headerSize == infoHeaderSize) l.start += 12;
  l.start += colorsUsed * 4;
  l.rowBytes = (w * bits / 8 + 3) / 4 * 4;
  if (l.start > size || (size - l.start) / l.rowBytes < h) return std::nullopt;
  l.width = static_cast<uint32_t>(w);
  l.height = static_cast<uint32_t>(h);
  l.bottomUp = height > 0;
  l.step = bits / 8;
  if (l.step == 4) {
    // Most programs leave the fourth byte of a 32-bit bitmap at 0: no alpha.
    bool anyAlpha = false;
    for (uint64_t y = 0; y < h && !anyAlpha; y++) {
      auto* row = reinterpret_cast<const uint8_t*>(dib.data()) + l.start + y * l.rowBytes;
      for (uint64_t x = 0; x < w; x++) anyAlpha |= row[x * 4 + 3] != 0;
    }
    l.opaque = !anyAlpha;
  }
  return l;
}

// Row y (top first) of the bitmap as red, green, blue, alpha.
void dibRow(std::string_view dib, const dibLayout& l, uint32_t y, uint8_t* dst) {
  const uint64_t srcRow = l.bottomUp ? l.height - 1 - y : y;
  auto* src = reinterpret_cast<const uint8_t*>(dib.data()) + l.start + srcRow * l.rowBytes;
  for (uint32_t x = 0; x < l.width; x++, src += l.step, dst += 4) {
    dst[0] = src[2];
    dst[1] = src[1];
    dst[2] = src[0];
    dst[3] = l.opaque ? 255 : src[3];
  }
}

// A 32-bit bitmap of the given size: its header, the pixels left at 0.
std::string emptyDIB(uint32_t width, uint32_t height) {
  const uint64_t w = width, h = height;
  std::string out(infoHeaderSize + w * h * 4, '\0');
  put32(out, 0, infoHeaderSize);
  put32(out, 4, width);
  put32(out, 8, height);
  out[12] = 1;   // planes
  out[14] = 32;  // bits a pixel
  put32(out, 16, biRGB);
  put32(out, 20, static_cast<uint32_t>(w * h * 4));
  return out;
}

// Where row y (top first) of such a bitmap goes: bottom row first.
uint8_t* dibRowAt(std::string& dib, uint32_t width, uint32_t height, uint32_t y) {
  return reinterpret_cast<uint8_t*>(dib.data()) + infoHeaderSize + size_t{height - 1 - y} * width * 4;
}

// One picture row as a bitmap row: over opaque white, c·a + 255·(255 − a)
// rounded, as blue, green, red, 255.
void toDIBRow(const uint8_t* src, uint32_t width, uint8_t* dst) {
  for (uint32_t x = 0; x < width; x++, src += 4, dst += 4) {
    const unsigned a = src[3], white = 255 * (255 - a);
    dst[0] = static_cast<uint8_t>((src[2] * a + white + 127) / 255);
    dst[1] = static_cast<uint8_t>((src[1] * a + white + 127) / 255);
    dst[2] = static_cast<uint8_t>((src[0] * a + white + 127) / 255);
    dst[3] = 255;
  }
}

}  // namespace

std::optional<picture> dibToImage(std::string_view dib) {
  auto l = readDIBLayout(dib);
  if (!l) return std::nullopt;
  picture p;
  p.width = l->width;
  p.height = l->height;
  p.rgba.resize(size_t{l->width} * l->height * 4);
  for (uint32_t y = 0; y < l->height; y++) dibRow(dib, *l, y, p.rgba.data() + size_t{y} * l->width * 4);
  return p;
}

std::string imageToDIB(const picture& p) {
  std::string out = emptyDIB(p.width, p.height);
  for (uint32_t y = 0; y < p.height; y++)
    toDIBRow(p.rgba.data() + size_t{y} * p.width * 4, p.width, dibRowAt(out, p.width, p.height, y));
  return out;
}

result<std::string> encodePNG(const picture& pic, int level) {
  if (!pictureSizeAllowed(pic.width, pic.height) || pic.rgba.size() != static_cast<size_t>(pic.width) * pic.height * 4)
    return fail("the picture is too large");
  struct fromPicture final : pngRowSource {
    const picture& pic;
    explicit fromPicture(const picture& p) : pic(p) {}
    const uint8_t* row(uint32_t y, uint8_t*) override {
      return pic.rgba.data() + static_cast<size_t>(y) * pic.width * 4;
    }
  } src(pic);
  return writePNG(pic.width, pic.height, src, pngStyle{level, true});
}

std::optional<std::string> dibToPNG(std::string_view dib, int level) {
  auto l = readDIBLayout(dib);
  if (!l) return std::nullopt;
  struct fromDIB final : pngRowSource {
    std::string_view dib;
    const dibLayout& l;
    fromDIB(std::string_view d, const dibLayout& lay) : dib(d), l(lay) {}
    const uint8_t* row(uint32_t y, uint8_t* scratch) override {
      dibRow(dib, l, y, scratch);
      return scratch;
    }
  } src(dib, *l);
  auto png = writePNG(l->width, l->height, src, pngStyle{level, true});
  if (!png) return std::nullopt;
  return std::move(*png);
}

result<std::string> dibFromPNG(std::string_view png) {
  struct toDIB final : pngRowSink {
    std::string dib;
    uint32_t w = 0, h = 0;
    void begin(uint32_t width, uint32_t height) override {
      w = width;
      h = height;
      dib = emptyDIB(w, h);
    }
    void row(uint32_t y, const uint8_t* rgba) override { toDIBRow(rgba, w, dibRowAt(dib, w, h, y)); }
  } sink;
  if (auto r = readPNG(png, sink); !r) return fail(r.error());
  return std::move(sink.dib);
}

}  // namespace kv
