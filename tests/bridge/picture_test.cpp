#include "bridge/picture.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <climits>
#include <csetjmp>
#include <functional>

namespace kv {
namespace {

using rgbaFn = std::function<std::array<uint8_t, 4>(uint32_t x, uint32_t y)>;

void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = static_cast<char>(v >> (8 * i));
}

// A bitmap as another program would leave it on the clipboard; pixel(x, y)
// counts y from the top whatever the row order.
struct dibSpec {
  int32_t width = 3;
  int32_t height = 2;  // negative: top row first
  uint16_t bits = 32;
  uint32_t compression = 0;
  uint32_t headerSize = 40;
  uint32_t colorsUsed = 0;
  size_t extraBeforePixels = 0;  // the masks of BI_BITFIELDS, a colour table
  long long trim = 0;            // bytes cut off the end
};

std::string makeDIB(const dibSpec& d, const rgbaFn& pixel) {
  // The header says what it says; the rows are those of a sane picture.
  uint32_t w = d.width > 0 ? static_cast<uint32_t>(d.width) : 1;
  uint32_t h = static_cast<uint32_t>(d.height < 0 ? -static_cast<int64_t>(d.height) : d.height);
  size_t row = (w * d.bits / 8 + 3) / 4 * 4;
  std::string out(d.headerSize + d.extraBeforePixels, '\0');
  put32(out, 0, d.headerSize);
  put32(out, 4, static_cast<uint32_t>(d.width));
  put32(out, 8, static_cast<uint32_t>(d.height));
  out[12] = 1;
  out[14] = static_cast<char>(d.bits);
  put32(out, 16, d.compression);
  put32(out, 32, d.colorsUsed);
  for (uint32_t r = 0; r < h; r++) {
    uint32_t y = d.height > 0 ? h - 1 - r : r;
    std::string line(row, '\0');
    for (uint32_t x = 0; x < w; x++) {
      auto p = pixel(x, y);
      size_t at = x * (d.bits / 8);
      line[at] = static_cast<char>(p[2]);
      line[at + 1] = static_cast<char>(p[1]);
      line[at + 2] = static_cast<char>(p[0]);
      if (d.bits == 32) line[at + 3] = static_cast<char>(p[3]);
    }
    out += line;
  }
  out.resize(static_cast<size_t>(static_cast<long long>(out.size()) - d.trim));
  return out;
}

std::array<uint8_t, 4> sample(uint32_t x, uint32_t y) {
  return {static_cast<uint8_t>(10 + x), static_cast<uint8_t>(100 + y), static_cast<uint8_t>(200 + x + y),
          static_cast<uint8_t>(50 * (x + 1))};
}

std::array<uint8_t, 4> at(const picture& p, uint32_t x, uint32_t y) {
  const uint8_t* q = p.rgba.data() + (static_cast<size_t>(y) * p.width + x) * 4;
  return {q[0], q[1], q[2], q[3]};
}

TEST(DIBToImage, BottomUpAndTopDownRowsGiveTheSamePicture) {
  for (uint16_t bits : {24, 32}) {
    std::optional<std::string> firstPNG;
    for (int32_t h : {2, -2}) {
      auto pic = dibToImage(makeDIB({.height = h, .bits = bits}, sample));
      ASSERT_TRUE(pic) << bits << " " << h;
      ASSERT_EQ(pic->width, 3u);
      ASSERT_EQ(pic->height, 2u);
      for (uint32_t y = 0; y < 2; y++)
        for (uint32_t x = 0; x < 3; x++) {
          auto want = sample(x, y);
          if (bits == 24) want[3] = 255;
          EXPECT_EQ(at(*pic, x, y), want) << bits << " " << h << " " << x << "," << y;
        }
      auto png = encodePNG(*pic);
      ASSERT_TRUE(png);
      EXPECT_EQ(dibToPNG(makeDIB({.height = h, .bits = bits}, sample)), *png) << "straight, a row at a time";
      if (!firstPNG) firstPNG = *png;
      EXPECT_EQ(*png, *firstPNG) << "the same picture makes the same PNG";
    }
  }
}

TEST(DIBToImage, AlphaThatIsZeroEverywhereMeansOpaque) {
  auto clear = [](uint32_t x, uint32_t y) { return std::array<uint8_t, 4>{1, 2, static_cast<uint8_t>(x + y), 0}; };
  auto pic = dibToImage(makeDIB({}, clear));
  ASSERT_TRUE(pic);
  for (size_t i = 3; i < pic->rgba.size(); i += 4) EXPECT_EQ(pic->rgba[i], 255);
  // One pixel with alpha: every alpha value is kept as it is.
  auto onePixel = [](uint32_t x, uint32_t y) {
    return std::array<uint8_t, 4>{1, 2, 3, static_cast<uint8_t>(x == 2 && y == 1 ? 7 : 0)};
  };
  pic = dibToImage(makeDIB({}, onePixel));
  ASSERT_TRUE(pic);
  EXPECT_EQ(at(*pic, 0, 0)[3], 0);
  EXPECT_EQ(at(*pic, 2, 1)[3], 7);
}

TEST(DIBToImage, BitfieldsMasksAndLongerHeadersComeBeforeThePixels) {
  // A 40-byte header with BI_BITFIELDS has its three masks after it; a V5
  // header holds them inside; a counted colour table also comes first.
  for (dibSpec d :
       {dibSpec{.compression = 3, .extraBeforePixels = 12}, dibSpec{.compression = 3, .headerSize = 124},
        dibSpec{.bits = 24, .headerSize = 108}, dibSpec{.bits = 24, .colorsUsed = 2, .extraBeforePixels = 8}}) {
    auto pic = dibToImage(makeDIB(d, sample));
    ASSERT_TRUE(pic) << d.headerSize << " " << d.compression;
    EXPECT_EQ(at(*pic, 1, 1)[0], sample(1, 1)[0]);
    EXPECT_EQ(at(*pic, 2, 0)[2], sample(2, 0)[2]);
  }
}

TEST(DIBToImage, RefusesEveryHeaderTheBytesDoNotBearOut) {
  struct c {
    const char* what;
    dibSpec d;
    std::function<void(std::string&)> edit = {};
  };
  std::vector<c> cases = {
      {"16 bits a pixel", {.bits = 16}},
      {"8 bits a pixel", {.bits = 8}},
      {"run-length compression", {.compression = 1}},
      {"JPEG inside", {.compression = 4}},
      {"no width", {.width = 0}},
      {"negative width", {.width = -3}},
      {"no height", {.height = 0}},
      {"20001 wide", {.width = 20001, .height = 1}},
      {"20001 high", {.width = 1, .height = -20001}},
      {"more pixels than the cap", {.width = 20000, .height = 20000, .trim = 0}},
      {"one byte short of the rows", {.trim = 1}},
      {"header size under 40", {.headerSize = 36, .extraBeforePixels = 4}},
      {"bitfields masks missing", {.compression = 3}},
      {"a colour table past the end", {.colorsUsed = 0xffffffff}},
      {"shorter than a header", {}, [](std::string& s) { s.resize(39); }},
      {"header longer than the data", {}, [](std::string& s) { put32(s, 0, static_cast<uint32_t>(s.size() + 1)); }},
      {"height at the type's limit", {}, [](std::string& s) { put32(s, 8, 0x80000000u); }},
      {"width at the type's limit", {}, [](std::string& s) { put32(s, 4, 0x7fffffffu); }},
  };
  for (auto& k : cases) {
    std::string dib;
    if (k.d.width * static_cast<int64_t>(k.d.height) > 1000 || k.d.width > 1000 || k.d.height < -1000) {
      // Claims a huge picture but carries only one row.
      dibSpec one = k.d;
      one.height = 1;
      dib = makeDIB(one, sample);
      put32(dib, 8, static_cast<uint32_t>(k.d.height));
    } else {
      dib = makeDIB(k.d, sample);
    }
    if (k.edit) k.edit(dib);
    EXPECT_FALSE(dibToImage(dib)) << k.what;
    EXPECT_FALSE(dibToPNG(dib)) << k.what;
  }
  EXPECT_FALSE(dibToImage(""));
}

// ---- PNG, written here with libpng itself in the colour types other
// programs use.
struct pngSpec {
  int type = PNG_COLOR_TYPE_RGB_ALPHA;
  int depth = 8;
  bool interlaced = false;
  bool trns = false;  // palette entry 1 fully transparent
};

void grow(png_structp p, png_bytep d, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(d), n);
}

std::string writePNG(const pngSpec& s, uint32_t w, uint32_t h, const std::vector<uint8_t>& samples) {
  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    return "";
  }
  png_set_write_fn(p, &out, grow, nullptr);
  png_set_IHDR(p, info, w, h, s.depth, s.type, s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (s.type == PNG_COLOR_TYPE_PALETTE) {
    png_color pal[2] = {{255, 0, 0}, {0, 0, 255}};
    png_set_PLTE(p, info, pal, 2);
    if (s.trns) {
      png_byte t[2] = {255, 0};
      png_set_tRNS(p, info, t, 2, nullptr);
    }
  }
  png_write_info(p, info);
  size_t rowBytes = png_get_rowbytes(p, info);
  std::vector<png_bytep> rows(h);
  for (uint32_t y = 0; y < h; y++) rows[y] = const_cast<png_bytep>(samples.data() + y * rowBytes);
  png_write_image(p, rows.data());
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return out;
}

TEST(PNG, EveryColourTypeReadsAsRGBA) {
  struct c {
    const char* what;
    pngSpec spec;
    std::vector<uint8_t> samples;  // 2 × 1 pixels
    std::array<uint8_t, 4> first, second;
  };
  std::vector<c> cases = {
      {"grey", {PNG_COLOR_TYPE_GRAY, 8}, {0, 200}, {0, 0, 0, 255}, {200, 200, 200, 255}},
      {"grey, 1 bit", {PNG_COLOR_TYPE_GRAY, 1}, {0x40}, {0, 0, 0, 255}, {255, 255, 255, 255}},
      {"grey with alpha", {PNG_COLOR_TYPE_GRAY_ALPHA, 8}, {10, 20, 30, 40}, {10, 10, 10, 20}, {30, 30, 30, 40}},
      {"palette with a transparent entry",
       {PNG_COLOR_TYPE_PALETTE, 8, false, true},
       {0, 1},
       {255, 0, 0, 255},
       {0, 0, 255, 0}},
      {"RGB, 16 bits",
       {PNG_COLOR_TYPE_RGB, 16},
       {1, 0, 2, 0, 3, 0, 250, 0, 251, 0, 252, 0},
       {1, 2, 3, 255},
       {250, 251, 252, 255}},
      {"RGBA, interlaced", {PNG_COLOR_TYPE_RGB_ALPHA, 8, true}, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4}, {5, 6, 7, 8}},
  };
  for (auto& k : cases) {
    std::string png = writePNG(k.spec, 2, 1, k.samples);
    ASSERT_FALSE(png.empty()) << k.what;
    auto pic = decodePNG(png);
    ASSERT_TRUE(pic) << k.what << ": " << pic.error().msg;
    EXPECT_EQ(at(*pic, 0, 0), k.first) << k.what;
    EXPECT_EQ(at(*pic, 1, 0), k.second) << k.what;
  }
}

TEST(PNG, OurPicturesReadBackUnchanged) {
  picture p{5, 3, {}};
  for (uint32_t y = 0; y < 3; y++)
    for (uint32_t x = 0; x < 5; x++) {
      auto s = sample(x, y);
      p.rgba.insert(p.rgba.end(), s.begin(), s.end());
    }
  for (int level : {1, 9}) {
    auto png = encodePNG(p, level);
    ASSERT_TRUE(png);
    auto back = decodePNG(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 5u);
    EXPECT_EQ(back->rgba, p.rgba);
  }
}

// A PNG whose header claims a size, with no pixel data after it.
std::string chunk(const std::string& type, const std::string& data) {
  std::string out;
  for (int i = 3; i >= 0; i--) out += static_cast<char>(data.size() >> (8 * i));
  std::string body = type + data;
  out += body;
  uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  for (int i = 3; i >= 0; i--) out += static_cast<char>(crc >> (8 * i));
  return out;
}

std::string headerOnlyPNG(uint32_t w, uint32_t h) {
  std::string ihdr;
  for (uint32_t v : {w, h})
    for (int i = 3; i >= 0; i--) ihdr += static_cast<char>(v >> (8 * i));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  return std::string(pngSignature) + chunk("IHDR", ihdr) + chunk("IDAT", "") + chunk("IEND", "");
}

TEST(DIBFromPNG, TransparentPartsBecomeWhiteInABottomUpBitmap) {
  // Top row: opaque red, clear; bottom row: half-covered black, opaque blue.
  picture p{2, 2, {255, 0, 0, 255, 9, 9, 9, 0, 0, 0, 0, 128, 0, 0, 255, 255}};
  auto png = encodePNG(p);
  ASSERT_TRUE(png);
  auto dib = dibFromPNG(*png);
  ASSERT_TRUE(dib) << dib.error().msg;
  ASSERT_EQ(dib->size(), 40u + 2 * 2 * 4);
  auto u32 = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<uint8_t>((*dib)[i]) | static_cast<uint8_t>((*dib)[i + 1]) << 8 |
                                 static_cast<uint8_t>((*dib)[i + 2]) << 16 | static_cast<uint8_t>((*dib)[i + 3]) << 24);
  };
  EXPECT_EQ(u32(0), 40u);
  EXPECT_EQ(u32(4), 2u);
  EXPECT_EQ(u32(8), 2u) << "positive height: bottom row first";
  EXPECT_EQ(u32(12), 1u | 32u << 16) << "one plane, 32 bits";
  EXPECT_EQ(u32(16), 0u);
  EXPECT_EQ(u32(20), 16u);
  for (size_t i = 24; i < 40; i += 4) EXPECT_EQ(u32(i), 0u) << i;
  auto px = [&](size_t n) { return dib->substr(40 + n * 4, 4); };
  EXPECT_EQ(px(0), std::string("\x7f\x7f\x7f\xff", 4)) << "half black over white";
  EXPECT_EQ(px(1), std::string("\xff\x00\x00\xff", 4)) << "blue";
  EXPECT_EQ(px(2), std::string("\x00\x00\xff\xff", 4)) << "red";
  EXPECT_EQ(px(3), std::string("\xff\xff\xff\xff", 4)) << "clear is white";
  // And it reads back as the picture over white.
  auto back = dibToImage(*dib);
  ASSERT_TRUE(back);
  EXPECT_EQ(at(*back, 1, 0), (std::array<uint8_t, 4>{255, 255, 255, 255}));
}

TEST(DIBFromPNG, SaysWhyAPictureCannotBeUsed) {
  EXPECT_EQ(dibFromPNG("not a picture").error().msg, "the picture could not be read");
  auto good = encodePNG(picture{1, 1, {1, 2, 3, 4}});
  ASSERT_TRUE(good);
  EXPECT_EQ(dibFromPNG(good->substr(0, good->size() / 2)).error().msg, "the picture could not be read");
  std::string badCRC = *good;
  badCRC[29] ^= 1;  // inside IHDR's checksum
  EXPECT_EQ(dibFromPNG(badCRC).error().msg, "the picture could not be read");
  EXPECT_EQ(dibFromPNG(headerOnlyPNG(20001, 1)).error().msg, "the picture is too large");
  EXPECT_EQ(dibFromPNG(headerOnlyPNG(1, 20001)).error().msg, "the picture is too large");
  EXPECT_EQ(dibFromPNG(headerOnlyPNG(20000, 20000)).error().msg, "the picture is too large") << "over the pixel cap";
  EXPECT_EQ(dibFromPNG(headerOnlyPNG(20000, 1)).error().msg, "the picture could not be read") << "fits; no pixels";
}

}  // namespace
}  // namespace kv
