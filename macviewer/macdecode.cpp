#include "macviewer/macdecode.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

namespace kv {

std::optional<jpegShape> readJPEGShape(std::string_view j) {
  auto u = [&](size_t i) { return static_cast<uint8_t>(j[i]); };
  if (j.size() < 4 || u(0) != 0xFF || u(1) != 0xD8) return std::nullopt;
  jpegShape s;
  size_t i = 2;
  auto done = [&]() -> std::optional<jpegShape> {
    if (s.w < 1 || s.h < 1) return std::nullopt;
    return s;
  };
  while (i < j.size()) {
    if (u(i) != 0xFF) return std::nullopt;
    while (i < j.size() && u(i) == 0xFF) i++;  // fill bytes
    if (i >= j.size()) break;
    const uint8_t m = u(i++);
    if (m == 0xD9) break;                                 // end of image
    if ((m >= 0xD0 && m <= 0xD7) || m == 0x01) continue;  // markers without a length
    if (i + 2 > j.size()) break;
    const size_t len = size_t(u(i)) << 8 | u(i + 1);
    if (len < 2 || i + len > j.size()) break;
    const bool frame = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (frame && len >= 7) {
      s.h = int32_t(u(i + 3)) << 8 | u(i + 4);
      s.w = int32_t(u(i + 5)) << 8 | u(i + 6);
    }
    i += len;
    if (m != 0xDA) continue;
    // A scan: its coded data runs to the next marker that is neither a
    // stuffed byte (FF 00) nor a restart (FF D0 to FF D7).
    if (++s.scans > macScanLimit) return done();
    while (i + 1 < j.size() && !(u(i) == 0xFF && u(i + 1) != 0x00 && (u(i + 1) < 0xD0 || u(i + 1) > 0xD7))) i++;
    if (i + 1 >= j.size()) break;
  }
  return done();
}

bool macPixelBudget::take(int64_t pixels) {
  std::lock_guard lk(mu_);
  const steadyTime now = clock_.now();
  if (at_ != steadyTime{} && now > at_) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - at_).count();
    // At most one second's worth is saved up.
    const long double earned = static_cast<long double>(rate_) * static_cast<long double>(us) / 1e6L;
    left_ =
        std::min(rate_, left_ + static_cast<int64_t>(std::min<long double>(static_cast<long double>(rate_), earned)));
  }
  at_ = now;
  if (pixels > left_) return false;
  left_ -= pixels;
  return true;
}

result<bgraPicture> decodeMacJPEG(wicDecoder* wic, std::string_view jpeg, macPixelBudget* budget) {
  auto shape = readJPEGShape(jpeg);
  if (!shape || shape->w > macPictureSideLimit || shape->h > macPictureSideLimit || shape->scans > macScanLimit)
    return fail("bad frame");
  if (budget && !budget->take(int64_t(shape->w) * shape->h)) return fail("over the decoding budget");
  if (wic) {
    if (auto p = wic->decode(jpeg)) return p;
  }
  return decodeJPEGToBGRA(jpeg, macPictureSideLimit);
}

namespace {

uint8_t* at(macBitmap& b, int64_t x, int64_t y) { return b.pixels.data() + y * b.stride + x * 4; }
const uint8_t* at(const macBitmap& b, int64_t x, int64_t y) { return b.pixels.data() + y * b.stride + x * 4; }
int sum(const uint8_t* p) { return p[0] + p[1] + p[2]; }
bool whole(const macBitmap& b) {
  return b.w > 0 && b.h > 0 && b.stride >= 4 * b.w && b.pixels.size() >= size_t(b.stride) * size_t(b.h);
}
// A picture-pixel position from a computation over the Mac's numbers.
int32_t toPixel(double v) { return static_cast<int32_t>(std::clamp(std::floor(v), -1e9, 1e9)); }

}  // namespace

int32_t cornerRadius(const macBitmap& b) {
  if (!whole(b) || b.w < 60 || b.h < 60) return 0;
  int64_t n = std::min<int64_t>(60, b.w / 6);
  if (b.bounds.w > 0) n = std::min<int64_t>(n, int64_t(11) * b.w / b.bounds.w);
  for (int64_t i = 0; i < n; i++) {
    if (sum(at(b, i, i)) > 30) return i == 0 ? 0 : static_cast<int32_t>(std::floor(3.414 * double(i) + 0.5));
  }
  return 0;
}

void fillCorners(macBitmap& b) {
  if (!whole(b) || b.w < 60 || b.h < 60) return;
  const int64_t w = b.w, h = b.h;
  int64_t n = -1;
  for (int64_t c = 0; c < std::min<int64_t>(w / 4, 64); c++) {
    if (sum(at(b, c, 0)) > 45) {
      n = c;
      break;
    }
  }
  if (n < 2) return;
  auto mendRow = [&](int64_t y) {
    for (int64_t x = 0; x <= n + 1 && x < w; x++) {
      if (sum(at(b, x, y)) <= 45) continue;
      int64_t src = std::min(w - 1, x + 2);
      for (int64_t c = 0; c <= x && c < src; c++) std::copy_n(at(b, src, y), 4, at(b, c, y));
      break;
    }
    for (int64_t x = w - 1; x >= w - n - 2 && x >= 0; x--) {
      if (sum(at(b, x, y)) <= 45) continue;
      int64_t src = std::max<int64_t>(x - 2, 0);
      for (int64_t c = x; c < w; c++) std::copy_n(at(b, src, y), 4, at(b, c, y));
      break;
    }
  };
  for (int64_t j = 0; j < n + 2 && j < h; j++) {
    mendRow(j);
    mendRow(h - 1 - j);
  }
}

bool buttonPixel(uint8_t b, uint8_t g, uint8_t r) {
  // Red (255, 95, 87), yellow (254, 188, 46) and green (40, 200, 64):
  // bright in red or green, with little blue beside it. Grey, white and
  // blue title bars never pass.
  int top = std::max(r, g);
  return top >= 150 && top - b >= 80;
}

void coverButtons(macBitmap& b) {
  if (!whole(b) || b.bounds.w < 1 || b.w < 40 || b.h < 30) return;
  const double s = double(b.w) / double(b.bounds.w);
  const int64_t cols = std::min<int64_t>(b.w, toPixel(140 * s)), rows = std::min<int64_t>(b.h, toPixel(60 * s));
  int64_t count = 0, minX = INT64_MAX, maxX = -1, minY = INT64_MAX, maxY = -1;
  for (int64_t y = 0; y < rows; y++) {
    for (int64_t x = 0; x < cols; x++) {
      const uint8_t* p = at(b, x, y);
      if (!buttonPixel(p[0], p[1], p[2])) continue;
      count++;
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
    }
  }
  const macRect& L = b.lights;
  const bool hasLights = L.w >= 1 && L.h >= 1;
  // No pixel at all is never a find, however small the picture's scale.
  bool found =
      count > 0 && count >= toPixel(20 * s * s) &&
      ((maxX - minX < toPixel(110 * s) && maxY - minY < toPixel(40 * s)) ||
       (hasLights && minY <= toPixel((double(L.y) + L.h + 12) * s) && minX <= toPixel((double(L.x) + L.w + 12) * s)));
  if (!found && !hasLights) return;
  if (hasLights) {
    double gap = std::max(0.0, (double(L.w) - 3.0 * L.h) / 2.0);
    for (int i = 0; i < 3; i++) b.light[i] = toPixel((L.x + L.h / 2.0 + i * (L.h + gap)) * s);
    b.lightY = toPixel((L.y + L.h / 2.0) * s);
    b.lightR = std::max<int32_t>(3, toPixel(L.h * s * 0.46));
  } else {
    for (int i = 0; i < 3; i++) b.light[i] = toPixel((i - 1) * 20 * s + double(minX + maxX) / 2.0);
    b.lightY = static_cast<int32_t>((minY + maxY) / 2);
    b.lightR = std::max<int32_t>(3, toPixel(6 * s));
  }
  if (!found) return;
  const int64_t c = toPixel(2 * s);
  const int64_t x0 = std::max<int64_t>(0, minX - c), y0 = std::max<int64_t>(0, minY - c);
  const int64_t x1 = std::min<int64_t>(b.w - 1, maxX + c), y1 = std::min<int64_t>(b.h - 1, maxY + c);
  std::vector<uint8_t> ch[3];
  auto sample = [&](int64_t x, int64_t y) {
    if (x < 0 || y < 0 || x >= b.w || y >= b.h) return;
    const uint8_t* p = at(b, x, y);
    for (int k = 0; k < 3; k++) ch[k].push_back(p[k]);
  };
  for (int64_t x = x0; x <= x1; x += 2) {
    sample(x, y0 - 2);
    sample(x, y1 + 2);
  }
  for (int64_t y = y0; y <= y1; y += 2) sample(x0 - 2, y);
  if (ch[0].empty()) return;
  uint8_t med[3];
  for (int k = 0; k < 3; k++) {
    std::sort(ch[k].begin(), ch[k].end());
    med[k] = ch[k][ch[k].size() / 2];
  }
  for (int64_t y = y0; y <= y1; y++) {
    for (int64_t x = x0; x <= x1; x++) std::copy_n(med, 3, at(b, x, y));
  }
  b.cover[0] = int32_t(x0);
  b.cover[1] = int32_t(y0);
  b.cover[2] = int32_t(x1);
  b.cover[3] = int32_t(y1);
}

}  // namespace kv
