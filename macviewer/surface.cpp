#include "macviewer/surface.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/png.h"

namespace kv {

const macRGB macLightFill[3] = {{255, 95, 87}, {254, 188, 46}, {40, 200, 64}};
const macRGB macLightRim[3] = {{225, 70, 64}, {223, 160, 35}, {26, 171, 41}};

namespace {

// The shadow's shape for one window: a rounded rectangle of the content,
// moved down by a fifth of the band, blurred.
struct shadowShape {
  double m, cw2, ch2, r, down, twoSigma2, invTwoSigma2;
  explicit shadowShape(const macPixels& s)
      : m(s.m), cw2(s.cw() / 2.0), ch2(s.ch() / 2.0), r(s.radius), down(s.m / 5.0) {
    double sigma = s.m / 2.6;
    twoSigma2 = 2 * sigma * sigma;
    invTwoSigma2 = twoSigma2 > 0 ? 1 / twoSigma2 : 0;
  }
  double qx(int32_t x) const { return std::abs(x + 0.5 - m - cw2) - (cw2 - r); }
  double qy(int32_t y) const { return std::abs(y + 0.5 - m - down - ch2) - (ch2 - r); }
  static double distance(double qx, double qy, double r) {
    const double x = std::max(qx, 0.0), y = std::max(qy, 0.0);
    return std::sqrt(x * x + y * y) + std::min(std::max(qx, qy), 0.0) - r;
  }
  // e^(−d² ÷ 2σ²), or 1 inside the shape.
  double falloff(double d) const {
    if (d < 0) return 1;
    if (twoSigma2 <= 0) return 0;
    return std::exp(-d * d * invTwoSigma2);
  }
  // Beyond this d² the alpha is below 1 ÷ 76.5 and rounds to 0 either way.
  double zeroBeyond() const { return twoSigma2 * std::log(76.5) * 1.0001; }
};

uint32_t& pixelAt(macPixels& s, int32_t x, int32_t y) { return s.px[size_t(y) * size_t(s.w) + size_t(x)]; }

}  // namespace

int32_t shadowAlpha(const macPixels& s, int32_t x, int32_t y) {
  shadowShape sh(s);
  double d = shadowShape::distance(sh.qx(x), sh.qy(y), sh.r);
  if (d < 0) return 76;
  return int32_t(76.5 * sh.falloff(d));
}

void drawShadow(macPixels& s) {
  macShadowKey key{s.w, s.h, s.m, s.radius};
  if (s.shadowFor == key) return;
  s.shadowFor = key;
  const shadowShape sh(s);
  const double zero = sh.zeroBeyond();
  auto word = [&](double d) -> uint32_t {
    if (d > 0 && d * d > zero) return 0;
    // Not negative, so the cast is the floor.
    return uint32_t(255 * 0.3 * sh.falloff(d)) << 24;
  };
  // Beside the straight edges the distance is one coordinate's: those words
  // are made once per column (left and right) and once per row (above and
  // below); only the corners need both.
  std::vector<double> qx(size_t(std::max(s.w, 0)));
  std::vector<uint32_t> side(size_t(std::max(s.w, 0)));
  for (int32_t x = 0; x < s.w; x++) {
    qx[size_t(x)] = sh.qx(x);
    if (qx[size_t(x)] > 0) side[size_t(x)] = word(qx[size_t(x)] - sh.r);
  }
  const uint32_t inside = word(-1);
  auto paint = [&](int32_t y, int32_t x0, int32_t x1) {
    const double qy = sh.qy(y);
    const uint32_t band = qy > 0 ? word(qy - sh.r) : inside;
    uint32_t* row = &pixelAt(s, 0, y);
    for (int32_t x = x0; x < x1; x++) {
      const double q = qx[size_t(x)];
      if (q <= 0)
        row[x] = band;
      else if (qy <= 0)
        row[x] = side[size_t(x)];
      else
        row[x] = word(shadowShape::distance(q, qy, sh.r));
    }
  };
  const int32_t top = s.m + s.radius, bottom = s.h - s.m - s.radius;
  for (int32_t y = 0; y < s.h; y++) {
    if (y < top || y >= bottom) {
      paint(y, 0, s.w);
    } else {
      paint(y, 0, std::min(s.m, s.w));
      paint(y, std::max(s.w - s.m, 0), s.w);
    }
  }
}

void coverage(macPixels& s, const std::shared_ptr<macCorner>& mask, int32_t cw, int32_t ch, int32_t radius) {
  macCornerKey key{mask, cw, ch, radius};
  if (s.covFor == key) return;
  s.covFor = key;
  const int32_t limit = std::max(0, std::min(cw / 2, ch / 2));
  if (mask && mask->w > 0) {
    const double c = double(cw) / mask->w;
    const int32_t n = mask->n;
    s.covN = std::min<int64_t>(int64_t(std::ceil(n * c)), limit);
    s.cov.assign(size_t(s.covN) * size_t(s.covN), 0);
    auto sample = [&](int64_t gx, int64_t gy) -> double {
      if (gx < 0 || gy < 0) return 0;
      if (gx >= n || gy >= n) return 255;
      return uint8_t(mask->a[size_t(gy) * size_t(n) + size_t(gx)]);
    };
    for (int32_t i = 0; i < s.covN; i++) {
      double gy = (i + 0.5) / c - 0.5;
      int64_t y0 = int64_t(std::floor(gy));
      double fy = gy - double(y0);
      for (int32_t j = 0; j < s.covN; j++) {
        double gx = (j + 0.5) / c - 0.5;
        int64_t x0 = int64_t(std::floor(gx));
        double fx = gx - double(x0);
        double top = sample(x0, y0) * (1 - fx) + sample(x0 + 1, y0) * fx;
        double bot = sample(x0, y0 + 1) * (1 - fx) + sample(x0 + 1, y0 + 1) * fx;
        double v = std::round(top * (1 - fy) + bot * fy);
        s.cov[size_t(i) * size_t(s.covN) + size_t(j)] = uint8_t(std::clamp(v, 0.0, 255.0));
      }
    }
    return;
  }
  if (mask) {
    // A mask for no width: square corners.
    s.covN = 0;
    s.cov.clear();
    return;
  }
  s.covN = std::min(radius, limit);
  s.cov.assign(size_t(std::max(s.covN, 0)) * size_t(std::max(s.covN, 0)), 0);
  for (int32_t i = 0; i < s.covN; i++)
    for (int32_t j = 0; j < s.covN; j++) {
      double d = radius - std::hypot(radius - j - 0.5, radius - i - 0.5);
      s.cov[size_t(i) * size_t(s.covN) + size_t(j)] = uint8_t(std::floor(255 * std::clamp(d, 0.0, 1.0)));
    }
}

int32_t contentRadius(const macBitmap& pic, int32_t cw, int32_t ch) {
  int32_t r = 0;
  if (pic.radius >= 1 && pic.w > 0)
    r = int32_t(int64_t(cw) * pic.radius / pic.w);
  else if (pic.bounds.w >= 1)
    r = int32_t(int64_t(12) * cw / pic.bounds.w);
  return std::max(0, std::min({r, cw / 2, ch / 2}));
}

macPlacement placePicture(const macBitmap& pic, int32_t cw, int32_t ch) {
  if (std::abs(cw - pic.w) <= 2 && std::abs(ch - pic.h) <= 2) return {true, 0, 0, cw, ch};
  int64_t t = int64_t(ch) * pic.w, u = int64_t(cw) * pic.h;
  macPlacement p{false, 0, 0, cw, ch};
  if (std::max(t, u) < 50 * std::abs(t - u)) {
    if (u < t) {
      p.h = int32_t(u / pic.w);
    } else {
      p.w = int32_t(t / pic.h);
    }
    p.x = (cw - p.w) / 2;
    p.y = (ch - p.h) / 2;
  }
  return p;
}

std::optional<macLights> lightsLayout(const macBitmap& pic, int32_t x, int32_t y, int32_t w, int32_t h) {
  if (pic.lightR == 0 || pic.cover[2] == 0 || pic.w <= 0 || pic.h <= 0) return std::nullopt;
  macLights l;
  double sx = double(w) / pic.w;
  l.r = std::max(3, int32_t(std::floor(pic.lightR * sx)));
  l.cy = y + int32_t(std::floor(pic.lightY * (double(h) / pic.h)));
  for (int i = 0; i < 3; i++) l.cx[i] = x + int32_t(std::floor(pic.light[size_t(i)] * sx));
  l.pen = std::max(l.r / 4, 1);
  l.e = l.r / 2;
  return l;
}

namespace {

void opaque(macPixels& s, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  for (int32_t y = y0; y < y1; y++)
    for (int32_t x = x0; x < x1; x++) pixelAt(s, x, y) |= 0xFF000000u;
}

void copyPicture(macPixels& s, const macBitmap& pic) {
  const int32_t cw = s.cw(), ch = s.ch();
  const int32_t n = std::min(pic.w, cw);
  for (int32_t i = 0; i < ch; i++) {
    const uint8_t* src = pic.pixels.data() + size_t(std::min(i, pic.h - 1)) * size_t(pic.stride);
    uint32_t* dst = &pixelAt(s, s.m, s.m + i);
    std::memcpy(dst, src, size_t(n) * 4);
    uint32_t last;
    std::memcpy(&last, src + size_t(n - 1) * 4, 4);
    std::fill(dst + n, dst + cw, last);
  }
}

}  // namespace

void composeFrame(macPixels& s, macCanvas& canvas, const macBitmap& pic, const std::shared_ptr<macCorner>& mask,
                  bool lit) {
  const int32_t cw = s.cw(), ch = s.ch(), m = s.m;
  if (cw <= 0 || ch <= 0 || pic.w <= 0 || pic.h <= 0 || pic.pixels.size() < size_t(pic.stride) * size_t(pic.h)) return;
  s.radius = contentRadius(pic, cw, ch);
  drawShadow(s);
  macPlacement p = placePicture(pic, cw, ch);
  if (!p.copy) {
    if (p.w != cw || p.h != ch)
      for (int32_t y = 0; y < ch; y++) std::fill_n(&pixelAt(s, m, m + y), cw, 0u);
    canvas.stretch(pic, m + p.x, m + p.y, p.w, p.h);
    canvas.drawLights(pic, m + p.x, m + p.y, p.w, p.h, lit);
    canvas.flush();
    opaque(s, m, m, m + cw, m + ch);
  } else {
    copyPicture(s, pic);
    if (pic.lightR > 0 && pic.cover[2] > 0) {
      canvas.drawLights(pic, m, m, cw, ch, lit);
      canvas.flush();
      // Drawing leaves alpha at 0; the buttons' area is opaque again.
      opaque(s, m + std::max(0, pic.cover[0] - 4), m + std::max(0, pic.cover[1] - 4),
             m + std::min(cw, pic.cover[2] + 5), m + std::min(ch, pic.cover[3] + 5));
    }
  }
  coverage(s, mask, cw, ch, s.radius);
  const int32_t lim = std::min({s.covN, cw / 2, ch / 2});
  for (int32_t i = 0; i < lim; i++)
    for (int32_t j = 0; j < lim; j++) {
      const uint32_t a = s.cov[size_t(i) * size_t(s.covN) + size_t(j)];
      if (a == 255) continue;
      const int32_t pts[4][2] = {{j, i}, {cw - 1 - j, i}, {j, ch - 1 - i}, {cw - 1 - j, ch - 1 - i}};
      for (auto& pt : pts) {
        const int32_t x = m + pt[0], y = m + pt[1];
        uint32_t& px = pixelAt(s, x, y);
        const uint32_t sa = uint32_t(shadowAlpha(s, x, y));
        const uint32_t alpha = a + (255 - a) * sa / 255;
        const uint32_t b = (px & 0xFF) * a / 255, g = (px >> 8 & 0xFF) * a / 255, r = (px >> 16 & 0xFF) * a / 255;
        px = alpha << 24 | r << 16 | g << 8 | b;
      }
    }
}

void memoryCanvas::stretch(const macBitmap& pic, int32_t x, int32_t y, int32_t w, int32_t h) {
  for (int32_t i = 0; i < h; i++) {
    const int32_t sy = int32_t(int64_t(i) * pic.h / h);
    for (int32_t j = 0; j < w; j++) {
      const int32_t sx = int32_t(int64_t(j) * pic.w / w);
      uint32_t v;
      std::memcpy(&v, pic.pixels.data() + size_t(sy) * size_t(pic.stride) + size_t(sx) * 4, 4);
      pixelAt(s_, x + j, y + i) = v;
    }
  }
}

void memoryCanvas::drawLights(const macBitmap& pic, int32_t x, int32_t y, int32_t w, int32_t h, bool) {
  auto l = lightsLayout(pic, x, y, w, h);
  if (!l) return;
  for (int i = 0; i < 3; i++) {
    const macRGB c = macLightFill[i];
    for (int32_t py = l->cy - l->r; py <= l->cy + l->r; py++)
      for (int32_t px = l->cx[i] - l->r; px <= l->cx[i] + l->r; px++) {
        if (px < 0 || py < 0 || px >= s_.w || py >= s_.h) continue;
        int32_t dx = px - l->cx[i], dy = py - l->cy;
        if (dx * dx + dy * dy <= l->r * l->r) pixelAt(s_, px, py) = uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b;
      }
  }
}

std::optional<std::pair<uint32_t, uint32_t>> pngHeaderSize(std::string_view png) {
  if (png.size() < 24 || !hasPNGSignature(png) || png.substr(12, 4) != "IHDR") return std::nullopt;
  auto be = [&](size_t o) {
    auto u = reinterpret_cast<const unsigned char*>(png.data()) + o;
    return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | u[3];
  };
  return std::pair{be(16), be(20)};
}

namespace {

result<picture> decodeSized(std::string_view png, uint32_t maxSide) {
  auto size = pngHeaderSize(png);
  if (!size || size->first < 1 || size->second < 1 || size->first > maxSide || size->second > maxSide)
    return fail("the picture's size is not allowed");
  auto pic = decodePNG(png);
  if (!pic) return fail(pic.error());
  if (pic->width != size->first || pic->height != size->second) return fail("the picture could not be read");
  return pic;
}

}  // namespace

result<macImage> cursorImage(std::string_view png, int32_t hx, int32_t hy) {
  auto pic = decodeSized(png, 128);
  if (!pic) return fail(pic.error());
  macImage out;
  out.w = int32_t(pic->width);
  out.h = int32_t(pic->height);
  out.bgra = std::move(pic->rgba);
  for (size_t i = 0; i + 3 < out.bgra.size(); i += 4) std::swap(out.bgra[i], out.bgra[i + 2]);
  out.hx = std::clamp(hx, 0, out.w - 1);
  out.hy = std::clamp(hy, 0, out.h - 1);
  return out;
}

result<macImage> iconImage(std::string_view png, int32_t side) {
  auto pic = decodeSized(png, 1024);
  if (!pic) return fail(pic.error());
  macImage out;
  out.w = out.h = side;
  out.bgra.assign(size_t(side) * size_t(side) * 4, 0);
  const int64_t sw = pic->width, sh = pic->height;
  for (int32_t y = 0; y < side; y++)
    for (int32_t x = 0; x < side; x++) {
      // The average of the source block, colours weighted by their alpha.
      int64_t x0 = x * sw / side, x1 = std::max(x0 + 1, (x + 1) * sw / side);
      int64_t y0 = y * sh / side, y1 = std::max(y0 + 1, (y + 1) * sh / side);
      uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
      for (int64_t sy = y0; sy < y1; sy++)
        for (int64_t sx = x0; sx < x1; sx++) {
          const uint8_t* p = &pic->rgba[size_t((sy * sw + sx) * 4)];
          r += uint64_t(p[0]) * p[3];
          g += uint64_t(p[1]) * p[3];
          b += uint64_t(p[2]) * p[3];
          a += p[3];
          n++;
        }
      uint8_t* o = &out.bgra[size_t((int64_t(y) * side + x) * 4)];
      if (a) {
        o[0] = uint8_t(b / a);
        o[1] = uint8_t(g / a);
        o[2] = uint8_t(r / a);
      }
      o[3] = uint8_t(a / n);
    }
  return out;
}

}  // namespace kv
