#include <windows.h>

#include <atomic>

#include "base/log.h"
#include "base/winutil.h"
#include "streamhost/cursor.h"

namespace kv {

namespace {

class windowsCursors final : public cursorSystem {
 public:
  std::map<uint64_t, uint8_t> standardCursors() override {
    std::map<uint64_t, uint8_t> m;
    for (const auto& c : standardCursorIds) {
      if (HCURSOR h = LoadCursorW(nullptr, MAKEINTRESOURCEW(c.id))) m[reinterpret_cast<uintptr_t>(h)] = c.kind;
    }
    return m;
  }

  std::optional<look> current() override {
    CURSORINFO ci{};
    ci.cbSize = sizeof ci;
    if (!GetCursorInfo(&ci)) {
      // Asked for each frame: a code is logged when it differs from the last.
      if (DWORD code = GetLastError(); code != lastFailure_.exchange(code)) {
        logf("cursor: GetCursorInfo: %s", winErr(code).c_str());
      }
      return std::nullopt;
    }
    return look{(ci.flags & CURSOR_SHOWING) != 0, reinterpret_cast<uintptr_t>(ci.hCursor)};
  }

  result<std::string> picture(uint64_t handle) override {
    ICONINFO ii{};
    if (!GetIconInfo(reinterpret_cast<HICON>(static_cast<uintptr_t>(handle)), &ii))
      return std::unexpected(lastErr("GetIconInfo"));
    uniqueBitmap maskBmp(ii.hbmMask), colourBmp(ii.hbmColor);
    BITMAP bm{};
    if (!GetObjectW(colourBmp ? colourBmp.get() : maskBmp.get(), sizeof bm, &bm))
      return std::unexpected(lastErr("GetObject"));
    const int width = bm.bmWidth;
    const int height = colourBmp ? bm.bmHeight : bm.bmHeight / 2;
    if (!cursorSizeFits(width, height))
      return fail("cursor of " + std::to_string(width) + "x" + std::to_string(height) + " is too large");
    uniqueScreenDC screen(GetDC(nullptr));
    if (!screen) return fail("GetDC: no screen");
    HDC dc = screen.get();
    std::string rgba;
    if (colourBmp) {
      std::string colour = bitmapRows(dc, colourBmp.get(), width, height);
      if (colour.empty()) return std::unexpected(lastErr("GetDIBits colour"));
      std::string mask = maskBmp ? bitmapRows(dc, maskBmp.get(), width, height) : std::string();
      rgba = colorCursorPixels(width, height, colour, mask);
    } else {
      std::string mask = bitmapRows(dc, maskBmp.get(), width, 2 * height);
      if (mask.empty()) return std::unexpected(lastErr("GetDIBits mask"));
      rgba = monoCursorPixels(width, height, mask);
    }
    return cursorPayload(width, height, static_cast<int>(ii.xHotspot), static_cast<int>(ii.yHotspot), rgba);
  }

 private:
  std::atomic<DWORD> lastFailure_{0};
};

}  // namespace

std::unique_ptr<cursorSystem> systemCursors() { return std::make_unique<windowsCursors>(); }

}  // namespace kv
