// Pictures of icons and shell images as PNG for the Mac: the pixels Windows
// hands back (blue, green, red, alpha rows, top row first) made into plain
// RGBA with straight alpha and encoded by libpng.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Shell bitmaps carry colours already multiplied by their alpha: each pixel
// with an alpha of 1 to 254 is divided back (a component never above 255).
// A picture without any alpha at all is fully opaque. Returns R, G, B, A.
std::vector<uint8_t> straightRGBAFromPremultiplied(std::string_view bgra);

// Icon bitmaps carry straight alpha already; only the order changes. When
// no pixel has alpha, mask (one byte per pixel, non-zero = transparent, may
// be empty) gives it: a masked pixel is transparent, any other opaque.
std::vector<uint8_t> straightRGBAFromIcon(std::string_view bgra, std::string_view mask);

// PNG (8-bit RGBA, zlib's default level) of width × height pixels, as
// standard Base64; "" when the sizes are wrong or encoding fails.
std::string pngBase64(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height);

}  // namespace kv
