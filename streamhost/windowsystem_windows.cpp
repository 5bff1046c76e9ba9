#include <windows.h>

#include "base/windowqueries_sys.h"
#include "base/winutil.h"
#include "streamhost/windowsystem.h"

namespace kv {

namespace {

constexpr UINT printFullContent = 2;  // PW_RENDERFULLCONTENT

class systemWindows final : public systemWindowQueries<windowSystem> {
 public:
  uint64_t windowAbove(uint64_t w) override { return handleOf(::GetWindow(hwndOf(w), GW_HWNDPREV)); }
  std::optional<screenPoint> cursorPos() override {
    POINT p{};
    if (!::GetCursorPos(&p)) return std::nullopt;
    return screenPoint{p.x, p.y};
  }
  uint64_t monitorOf(uint64_t w) override {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(::MonitorFromWindow(hwndOf(w), MONITOR_DEFAULTTONEAREST)));
  }
  std::optional<uint32_t> sinceLastInput() override {
    LASTINPUTINFO li{};
    li.cbSize = sizeof li;
    if (!::GetLastInputInfo(&li)) return std::nullopt;
    // Unsigned 32-bit: the tick counter's wrap after 49 days is harmless.
    return static_cast<uint32_t>(::GetTickCount()) - static_cast<uint32_t>(li.dwTime);
  }
  void redraw(uint64_t w) override {
    ::RedrawWindow(hwndOf(w), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  }
  std::optional<rgbaPicture> grab(uint64_t w, int32_t x, int32_t y, int32_t width, int32_t height) override {
    if (width <= 0 || height <= 0) return std::nullopt;
    uniqueScreenDC screen(::GetDC(nullptr));
    if (!screen) return std::nullopt;
    uniqueDC mem(::CreateCompatibleDC(screen.get()));
    uniqueBitmap bmp(::CreateCompatibleBitmap(screen.get(), width, height));
    if (!mem || !bmp) return std::nullopt;
    HGDIOBJ old = ::SelectObject(mem.get(), bmp.get());
    if (!old) return std::nullopt;
    bool ok = w != 0 ? ::PrintWindow(hwndOf(w), mem.get(), printFullContent) != 0
                     : ::BitBlt(mem.get(), 0, 0, width, height, screen.get(), x, y, SRCCOPY | CAPTUREBLT) != 0;
    ::SelectObject(mem.get(), old);
    if (!ok) return std::nullopt;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height;  // top row first
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    rgbaPicture p;
    p.width = width;
    p.height = height;
    p.rgba.resize(size_t(width) * size_t(height) * 4);
    if (::GetDIBits(mem.get(), bmp.get(), 0, height, p.rgba.data(), &bi, DIB_RGB_COLORS) != height) return std::nullopt;
    for (size_t i = 0; i < p.rgba.size(); i += 4) {
      std::swap(p.rgba[i], p.rgba[i + 2]);
      p.rgba[i + 3] = 255;
    }
    return p;
  }
};

}  // namespace

std::unique_ptr<windowSystem> systemWindowSystem() { return std::make_unique<systemWindows>(); }

}  // namespace kv
