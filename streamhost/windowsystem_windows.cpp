#include <windows.h>

#include "base/windowqueries_sys.h"
#include "base/winutil.h"
#include "streamhost/windowsystem.h"

namespace kv {

namespace {

constexpr UINT printFullContent = 2;  // PW_RENDERFULLCONTENT

// A GDI step that failed: GDI sets a code for some failures only.
std::unexpected<Error> gdiErr(const char* step) {
  if (DWORD code = ::GetLastError(); code != 0) return fail(std::string(step) + ": " + winErr(code));
  return fail(std::string(step) + ": failed");
}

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
  result<rgbaPicture> grab(uint64_t w, int32_t x, int32_t y, int32_t width, int32_t height) override {
    if (width <= 0 || height <= 0) return fail("grab: nothing to grab");
    if (w != 0 && !::IsWindow(hwndOf(w))) return fail("no such window");
    ::SetLastError(0);
    uniqueScreenDC screen(::GetDC(nullptr));
    if (!screen) return fail("GetDC: no screen");
    uniqueDC mem(::CreateCompatibleDC(screen.get()));
    if (!mem) return gdiErr("CreateCompatibleDC");
    uniqueBitmap bmp(::CreateCompatibleBitmap(screen.get(), width, height));
    if (!bmp) return gdiErr("CreateCompatibleBitmap");
    HGDIOBJ old = ::SelectObject(mem.get(), bmp.get());
    if (!old) return gdiErr("SelectObject");
    bool ok = w != 0 ? ::PrintWindow(hwndOf(w), mem.get(), printFullContent) != 0
                     : ::BitBlt(mem.get(), 0, 0, width, height, screen.get(), x, y, SRCCOPY | CAPTUREBLT) != 0;
    result<void> drawn = ok ? result<void>() : gdiErr(w != 0 ? "PrintWindow" : "BitBlt");
    ::SelectObject(mem.get(), old);
    if (!drawn) return std::unexpected(drawn.error());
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
    ::SetLastError(0);
    if (::GetDIBits(mem.get(), bmp.get(), 0, height, p.rgba.data(), &bi, DIB_RGB_COLORS) != height) {
      return gdiErr("GetDIBits");
    }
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
