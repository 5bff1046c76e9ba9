// The viewer window's picture, drawn in memory: the drop shadow in the band
// around the content, the Mac picture copied or fitted into the content,
// the rounded corners and the drawn window buttons' places. The platform's
// drawing (stretching, the buttons' circles) comes in through a canvas; the
// pixels are plain memory either way.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "macviewer/viewer.h"

namespace kv {

// What the coverage table was made for.
struct macCornerKey {
  std::shared_ptr<macCorner> mask;  // none: a circle of the radius
  int32_t cw = 0, ch = 0, radius = 0;
  bool operator==(const macCornerKey&) const = default;
};

struct macShadowKey {
  int32_t w = 0, h = 0, m = 0, radius = 0;
  bool operator==(const macShadowKey&) const = default;
};

// The pixels of the whole window and the caches drawn into them.
struct macPixels {
  uint32_t* px = nullptr;  // w × h words, B, G, R, A bytes, premultiplied
  int32_t w = 0, h = 0;
  int32_t m = 0;       // the shadow band
  int32_t radius = 0;  // the content's corner radius
  std::vector<uint8_t> cov;
  int32_t covN = 0;
  std::optional<macCornerKey> covFor;
  std::optional<macShadowKey> shadowFor;
  int32_t cw() const { return w - 2 * m; }
  int32_t ch() const { return h - 2 * m; }
};

// The platform's drawing into the pixels.
class macCanvas {
 public:
  virtual ~macCanvas() = default;
  // The whole picture stretched (halftone) into the rectangle.
  virtual void stretch(const macBitmap& pic, int32_t x, int32_t y, int32_t w, int32_t h) = 0;
  // The three drawn buttons for a picture drawn at that rectangle.
  virtual void drawLights(const macBitmap& pic, int32_t x, int32_t y, int32_t w, int32_t h, bool lit) = 0;
  // Waits for drawing to reach the pixels.
  virtual void flush() {}
};

// The shadow's alpha (0..76) at a window pixel.
int32_t shadowAlpha(const macPixels& s, int32_t x, int32_t y);
// Fills the shadow for the current size, band and radius unless drawn already.
void drawShadow(macPixels& s);
// The corner coverage for (mask, cw, ch, radius) unless made already. The table
// is never larger than min(covN, cw ÷ 2, ch ÷ 2) squared.
void coverage(macPixels& s, const std::shared_ptr<macCorner>& mask, int32_t cw, int32_t ch, int32_t radius);
// The content's corner radius for a picture (whole numbers, at most half a side).
int32_t contentRadius(const macBitmap& pic, int32_t cw, int32_t ch);

// Where a picture lands in the content: a copy, or a stretch to a rectangle
// (offset inside the content) that may leave bars.
struct macPlacement {
  bool copy = false;
  int32_t x = 0, y = 0, w = 0, h = 0;
};
macPlacement placePicture(const macBitmap& pic, int32_t cw, int32_t ch);

// Draws pic into s (steps of one frame): radius, shadow, picture, buttons and
// corners. s.m must hold the band.
void composeFrame(macPixels& s, macCanvas& canvas, const macBitmap& pic, const std::shared_ptr<macCorner>& mask,
                  bool lit);

// The drawn buttons' circles for a picture drawn at a rectangle.
struct macLights {
  int32_t r = 0, cy = 0;
  int32_t cx[3] = {0, 0, 0};
  int32_t pen = 1, e = 0;  // the symbols' pen and half length
};
std::optional<macLights> lightsLayout(const macBitmap& pic, int32_t x, int32_t y, int32_t w, int32_t h);
// Fill and rim colours (red, green, blue) of button i.
struct macRGB {
  uint8_t r, g, b;
};
extern const macRGB macLightFill[3], macLightRim[3];
inline constexpr macRGB macSymbolColour{77, 0, 0};

// Drawing without a platform: nearest-neighbour stretching and plain circles.
class memoryCanvas final : public macCanvas {
 public:
  explicit memoryCanvas(macPixels& s) : s_(s) {}
  void stretch(const macBitmap& pic, int32_t x, int32_t y, int32_t w, int32_t h) override;
  void drawLights(const macBitmap& pic, int32_t x, int32_t y, int32_t w, int32_t h, bool lit) override;

 private:
  macPixels& s_;
};

// A picture for a cursor or an icon: straight alpha, B, G, R, A.
struct macImage {
  int32_t w = 0, h = 0;
  std::vector<uint8_t> bgra;
  int32_t hx = 0, hy = 0;  // hot spot, inside the picture
};
// The width and height a PNG's header gives, before any decoding.
std::optional<std::pair<uint32_t, uint32_t>> pngHeaderSize(std::string_view png);
// The Mac's pointer shape: sides of 1 to 128, the hot spot kept inside.
result<macImage> cursorImage(std::string_view png, int32_t hx, int32_t hy);
// The app's icon scaled to side × side (at most 1024 pixels a side in the PNG).
result<macImage> iconImage(std::string_view png, int32_t side);

}  // namespace kv
