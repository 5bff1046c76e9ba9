// JPEG pictures through TurboJPEG: the one plain decoder of the program.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv {

// Rows top first, 4 bytes a pixel in the order blue, green, red, alpha
// (255); stride is 4 × w.
struct bgraPicture {
  std::vector<uint8_t> pixels;
  int32_t w = 0;
  int32_t h = 0;
  int32_t stride = 0;
};

// Decodes a whole JPEG. An unreadable header or a side outside 1..maxSide
// gives "bad frame"; an error of the decoder itself is its own text.
result<bgraPicture> decodeJPEGToBGRA(std::string_view jpeg, int maxSide);

}  // namespace kv
