#include "macviewer/win32viewer.h"

#include <cstring>

namespace kv {

namespace {

BITMAPINFO topDown32(int32_t w, int32_t h) {
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = -h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  return bi;
}

COLORREF colour(macRGB c) { return RGB(c.r, c.g, c.b); }

class gdiCanvas final : public macCanvas {
 public:
  explicit gdiCanvas(HDC dc) : dc_(dc) {}
  void stretch(const macBitmap& pic, int32_t x, int32_t y, int32_t w, int32_t h) override {
    ::SetStretchBltMode(dc_, HALFTONE);
    ::SetBrushOrgEx(dc_, 0, 0, nullptr);
    BITMAPINFO bi = topDown32(pic.w, pic.h);
    ::StretchDIBits(dc_, x, y, w, h, 0, 0, pic.w, pic.h, pic.pixels.data(), &bi, DIB_RGB_COLORS, SRCCOPY);
  }
  void drawLights(const macBitmap& pic, int32_t x, int32_t y, int32_t w, int32_t h, bool lit) override {
    drawMacLights(dc_, pic, x, y, w, h, lit);
  }
  void flush() override { ::GdiFlush(); }

 private:
  HDC dc_;
};

}  // namespace

void drawMacLights(HDC dc, const macBitmap& pic, int32_t x, int32_t y, int32_t w, int32_t h, bool lit) {
  auto l = lightsLayout(pic, x, y, w, h);
  if (!l) return;
  HGDIOBJ oldBrush = ::GetCurrentObject(dc, OBJ_BRUSH), oldPen = ::GetCurrentObject(dc, OBJ_PEN);
  for (int i = 0; i < 3; i++) {
    uniqueGdi<HBRUSH> brush(::CreateSolidBrush(colour(macLightFill[i])));
    uniqueGdi<HPEN> rim(::CreatePen(PS_SOLID, 1, colour(macLightRim[i])));
    ::SelectObject(dc, brush.get());
    ::SelectObject(dc, rim.get());
    const int32_t cx = l->cx[i], cy = l->cy, r = l->r, e = l->e;
    ::Ellipse(dc, cx - r, cy - r, cx + r + 1, cy + r + 1);
    if (lit) {
      uniqueGdi<HPEN> sym(::CreatePen(PS_SOLID, l->pen, colour(macSymbolColour)));
      ::SelectObject(dc, sym.get());
      if (i == 0) {
        ::MoveToEx(dc, cx - e, cy - e, nullptr);
        ::LineTo(dc, cx + e + 1, cy + e + 1);
        ::MoveToEx(dc, cx + e, cy - e, nullptr);
        ::LineTo(dc, cx - e - 1, cy + e + 1);
      } else {
        ::MoveToEx(dc, cx - e, cy, nullptr);
        ::LineTo(dc, cx + e + 1, cy);
        if (i == 2) {
          ::MoveToEx(dc, cx, cy - e, nullptr);
          ::LineTo(dc, cx, cy + e + 1);
        }
      }
      ::SelectObject(dc, rim.get());
    }
    // Ours are deselected before their owners delete them.
    ::SelectObject(dc, oldBrush);
    ::SelectObject(dc, oldPen);
  }
}

result<void> macSurface::ensure(int32_t w, int32_t h) {
  if (dc_ && pix_.w == w && pix_.h == h) return {};
  release();
  uniqueScreenDC screen(::GetDC(nullptr));
  uniqueDC dc(::CreateCompatibleDC(screen.get()));
  if (!dc) return fail(lastErr("CreateCompatibleDC"));
  BITMAPINFO bi = topDown32(w, h);
  void* bits = nullptr;
  uniqueBitmap bmp(::CreateDIBSection(screen.get(), &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!bmp || !bits) return fail(lastErr("CreateDIBSection"));
  old_ = ::SelectObject(dc.get(), bmp.get());
  dc_ = std::move(dc);
  bmp_ = std::move(bmp);
  pix_ = macPixels{};
  pix_.px = static_cast<uint32_t*>(bits);
  pix_.w = w;
  pix_.h = h;
  return {};
}

void macSurface::release() {
  if (dc_ && old_) ::SelectObject(dc_.get(), old_);
  old_ = nullptr;
  dc_.reset();
  bmp_.reset();
  pix_ = macPixels{};
}

void macSurface::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  release();
}

std::vector<uint32_t> macSurface::pixels(int32_t& w, int32_t& h) {
  std::lock_guard lk(mu_);
  w = pix_.w;
  h = pix_.h;
  if (!pix_.px) return {};
  return std::vector<uint32_t>(pix_.px, pix_.px + size_t(w) * size_t(h));
}

result<void> macSurface::compose(macViewer& v, HWND w, bool lit) {
  auto pic = v.picture.load();
  if (!pic || ::IsIconic(w)) return {};
  std::lock_guard lk(mu_);
  if (closed_) return {};
  RECT r;
  if (!::GetWindowRect(w, &r)) return fail(lastErr("GetWindowRect"));
  const int32_t W = r.right - r.left, H = r.bottom - r.top, m = v.margin;
  if (W <= 2 * m || H <= 2 * m) return {};
  if (auto made = ensure(W, H); !made) return made;
  pix_.m = m;
  gdiCanvas canvas(dc_.get());
  composeFrame(pix_, canvas, *pic, v.corner.load(), lit);
  uniqueScreenDC screen(::GetDC(nullptr));
  SIZE size{W, H};
  POINT from{0, 0};
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  updated_ = ::UpdateLayeredWindow(w, screen.get(), nullptr, &size, dc_.get(), &from, 0, &blend, ULW_ALPHA) != 0;
  if (!updated_) return fail(lastErr("UpdateLayeredWindow"));
  return {};
}

result<uniqueIcon> iconFromImage(const macImage& img, bool cursor) {
  BITMAPINFO bi = topDown32(img.w, img.h);
  void* bits = nullptr;
  uniqueScreenDC screen(::GetDC(nullptr));
  uniqueBitmap colourBmp(::CreateDIBSection(screen.get(), &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!colourBmp || !bits) return fail(lastErr("CreateDIBSection"));
  std::memcpy(bits, img.bgra.data(), img.bgra.size());
  uniqueBitmap mask(::CreateBitmap(img.w, img.h, 1, 1, nullptr));
  if (!mask) return fail(lastErr("CreateBitmap"));
  // An all-zero mask: the colour bitmap's alpha alone decides.
  std::vector<uint8_t> zero(size_t((img.w + 15) / 16 * 2) * size_t(img.h), 0);
  ::SetBitmapBits(mask.get(), LONG(zero.size()), zero.data());
  ICONINFO ii{};
  ii.fIcon = cursor ? FALSE : TRUE;
  ii.xHotspot = DWORD(img.hx);
  ii.yHotspot = DWORD(img.hy);
  ii.hbmMask = mask.get();
  ii.hbmColor = colourBmp.get();
  uniqueIcon icon(::CreateIconIndirect(&ii));
  if (!icon) return fail(lastErr("CreateIconIndirect"));
  return icon;
}

}  // namespace kv
