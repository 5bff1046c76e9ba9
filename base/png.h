// PNG through libpng: 8-bit RGBA, the rows handed over one at a time either
// way, so no second copy of a picture is ever held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv {

// Gives the picture to write a row at a time (red, green, blue, alpha); the
// row may live in scratch, which holds one row.
class pngRowSource {
 public:
  virtual ~pngRowSource() = default;
  virtual const uint8_t* row(uint32_t y, uint8_t* scratch) = 0;
};

struct pngStyle {
  // zlib's level, 0 to 9; -1 keeps zlib's default.
  int level = -1;
  // One cheap filter (sub) on every row instead of libpng's choice per row:
  // at the fastest levels choosing costs more time than it saves bytes.
  bool subFilterOnly = false;
};

// Errors: "png: out of memory", "png: the picture could not be written".
result<std::string> writePNG(uint32_t width, uint32_t height, pngRowSource& src, pngStyle style = {});

// A picture in memory: rows top first, 4 bytes a pixel in the order red,
// green, blue, alpha, with straight (not premultiplied) alpha.
struct picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// Neither side of a picture may pass this many pixels.
inline constexpr uint32_t pictureSideLimit = 20000;
// Nor may a picture hold more pixels than a 32-bit bitmap of the largest
// clipboard block we read: a small bitmap or PNG cannot ask for gigabytes.
inline constexpr uint64_t picturePixelLimit = (160ull << 20) / 4;

// The 8 bytes every PNG file begins with.
inline constexpr std::string_view pngSignature{"\x89PNG\r\n\x1a\n", 8};
bool hasPNGSignature(std::string_view bytes);

bool pictureSizeAllowed(uint64_t w, uint64_t h);

// Takes a decoded picture a row at a time (red, green, blue, alpha).
class pngRowSink {
 public:
  virtual ~pngRowSink() = default;
  virtual void begin(uint32_t width, uint32_t height) = 0;
  virtual void row(uint32_t y, const uint8_t* rgba) = 0;
};

// Reads a PNG of any colour type as 8-bit RGBA rows, failing on pictures past
// the side or pixel limits. Errors: "the picture could not be read", "the
// picture is too large".
result<void> readPNG(std::string_view png, pngRowSink& sink);
result<picture> decodePNG(std::string_view png);

}  // namespace kv
