// A rectangle of the screen, as the window rules and the input injection
// read it.
#pragma once

#include <cstdint>

namespace kv {

// Left, top, right, bottom in physical pixels.
struct winRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
  bool operator==(const winRect&) const = default;
};

}  // namespace kv
