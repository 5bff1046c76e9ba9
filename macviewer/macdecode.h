// Turning a Mac window's JPEG into pixels, and readying it for this PC's own
// window frame: the rounded corners and the Mac's window buttons.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/jpeg.h"
#include "macviewer/viewer.h"

namespace kv {

inline constexpr int macPictureSideLimit = 3840;

// One decoder task's Windows Imaging Component decoder; elsewhere it has no
// factory and every picture takes the plain decoder.
class wicDecoder {
 public:
  virtual ~wicDecoder() = default;
  // Pixels as premultiplied B, G, R, A. "no WIC" without a factory or bytes.
  virtual result<bgraPicture> decode(std::string_view jpeg) = 0;
};

// Made on the thread that will use it, and closed (destroyed) there.
std::unique_ptr<wicDecoder> newWICDecoder();
// The same over another imaging factory class ("{...}").
std::unique_ptr<wicDecoder> newWICDecoderOf(const std::string& factoryClass);

// The WIC path first, the plain decoder after any error of it.
result<bgraPicture> decodeMacJPEG(wicDecoder* wic, std::string_view jpeg);

int32_t cornerRadius(const macBitmap& b);
void fillCorners(macBitmap& b);
void coverButtons(macBitmap& b);
// Whether a pixel is one of the Mac's window buttons (red, yellow, green).
bool buttonPixel(uint8_t b, uint8_t g, uint8_t r);

}  // namespace kv
