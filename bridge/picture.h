// Clipboard pictures as bytes: the device-independent bitmaps Windows keeps
// on the clipboard and the PNG files the two computers exchange. Pure code
// over byte strings; the clipboard itself is elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/png.h"

namespace kv {

// A bitmap as the clipboard's CF_DIB holds it (BITMAPINFOHEADER or a longer
// header, then the rows) read as a picture: 24 or 32 bits a pixel, BI_RGB or
// BI_BITFIELDS taken as blue, green, red, alpha; a 32-bit bitmap whose alpha
// is 0 everywhere is opaque. Nothing when any header field disagrees with the
// bytes present or the picture is too large.
std::optional<picture> dibToImage(std::string_view dib);

// The bitmap Windows programs read: a 40-byte header, 32 bits a pixel,
// bottom row first, blue, green, red, 255; transparent parts come out white.
std::string imageToDIB(const picture& p);

// PNG through libpng at the given zlib level (1 is the fastest), 8-bit RGBA;
// the decoder is base/png.h's decodePNG.
result<std::string> encodePNG(const picture& p, int level = 1);

// A bitmap straight to PNG, a row at a time (what dibToImage and encodePNG
// give together, without the picture in between); nothing when the bitmap
// is refused or the PNG can't be written.
std::optional<std::string> dibToPNG(std::string_view dib, int level = 1);

// A PNG as the bitmap to put on the clipboard. Errors: "the picture could not
// be read", "the picture is too large".
result<std::string> dibFromPNG(std::string_view png);

}  // namespace kv
