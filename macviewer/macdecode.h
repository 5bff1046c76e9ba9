// Turning a Mac window's JPEG into pixels, and readying it for this PC's own
// window frame: the rounded corners and the Mac's window buttons.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/jpeg.h"
#include "base/tasks.h"
#include "macviewer/viewer.h"

namespace kv {

inline constexpr int macPictureSideLimit = 3840;
// The Mac's pictures come in one scan, a progressive one in about ten. A
// picture of thousands of scans costs the decoder a minute, so it is not
// decoded at all.
inline constexpr int macScanLimit = 100;

// What a JPEG's markers say before it is decoded: its size and its number
// of scans. None when the bytes are no JPEG or hold no frame header.
struct jpegShape {
  int32_t w = 0, h = 0;
  int scans = 0;
};
std::optional<jpegShape> readJPEGShape(std::string_view jpeg);

// The pixels every viewer of this process may decode in a second; a picture
// beyond it is dropped as a late frame is, so a Mac that sends more than a
// PC can show costs frames, not the whole PC's time and memory.
inline constexpr int64_t macPixelsPerSecond = 500'000'000;
class macPixelBudget {
 public:
  macPixelBudget(int64_t perSecond, Clock& clock) : rate_(perSecond), clock_(clock), left_(perSecond) {}
  // Takes pixels when the budget has them; false (nothing taken) otherwise.
  bool take(int64_t pixels);

 private:
  const int64_t rate_;
  Clock& clock_;
  std::mutex mu_;
  int64_t left_;  // guarded by mu_, and so is at
  steadyTime at_{};
};

// One decoder task's Windows Imaging Component decoder; elsewhere it has no
// factory and every picture takes the plain decoder.
class wicDecoder {
 public:
  virtual ~wicDecoder() = default;
  // Pixels as premultiplied B, G, R, A. "no WIC" without a factory or bytes.
  virtual result<bgraPicture> decode(std::string_view jpeg) = 0;
};

// No imaging component: the plain decoder does every picture.
class wicDecoderNotBuilt final : public wicDecoder {
 public:
  result<bgraPicture> decode(std::string_view) override { return fail("no WIC"); }
};

// Made on the thread that will use it, and closed (destroyed) there.
std::unique_ptr<wicDecoder> newWICDecoder();
// The same over another imaging factory class ("{...}").
std::unique_ptr<wicDecoder> newWICDecoderOf(const std::string& factoryClass);

// The WIC path first, the plain decoder after any error of it. A picture
// that is no JPEG, too large or of too many scans gives "bad frame", one
// beyond the budget (when given) "over the decoding budget".
result<bgraPicture> decodeMacJPEG(wicDecoder* wic, std::string_view jpeg, macPixelBudget* budget = nullptr);

int32_t cornerRadius(const macBitmap& b);
void fillCorners(macBitmap& b);
void coverButtons(macBitmap& b);
// Whether a pixel is one of the Mac's window buttons (red, yellow, green).
bool buttonPixel(uint8_t b, uint8_t g, uint8_t r);

}  // namespace kv
