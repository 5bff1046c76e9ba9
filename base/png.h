// PNG writing through libpng: 8-bit RGBA, the rows handed over one at a time
// so no second copy of a picture is ever held.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace kv
