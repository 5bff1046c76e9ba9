// The viewer's Win32 pieces shared by its window and its surface.
// Windows-only: include it from _windows.cpp files.
#pragma once

#ifndef _WIN32
#error "win32viewer.h is for the Windows build only"
#endif

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/taskgroup.h"
#include "base/tasks.h"
#include "base/winutil.h"
#include "macviewer/surface.h"
#include "macviewer/viewer.h"

namespace kv {

inline constexpr UINT macDestroyMsg = WM_APP + 91;
inline constexpr UINT macCursorMsg = WM_APP + 92;
inline constexpr UINT macResizedMsg = WM_APP + 93;

// The window's whole picture in a DIB section, handed to Windows as a
// layered window. Drawn by the presenter and the window thread in turn.
class macSurface {
 public:
  ~macSurface() { close(); }
  // Draws v's picture into the window (nothing after close, nor while the
  // window is minimised or too small); the step that failed otherwise.
  result<void> compose(macViewer& v, HWND w, bool lit);
  // Nothing is drawn after this.
  void close();
  // The window's pixels as last drawn, for tests (empty when none).
  std::vector<uint32_t> pixels(int32_t& w, int32_t& h);
  // Whether the last drawing reached the layered window.
  bool updated() const { return updated_; }

 private:
  // The DIB and DC for a window of w × h (kept while the size stays).
  result<void> ensure(int32_t w, int32_t h);
  void release();

  std::mutex mu_;
  bool closed_ = false;
  uniqueDC dc_;
  uniqueBitmap bmp_;
  HGDIOBJ old_ = nullptr;
  macPixels pix_;
  std::atomic<bool> updated_{false};
};

// The three buttons drawn with GDI for a picture drawn at that rectangle.
void drawMacLights(HDC dc, const macBitmap& pic, int32_t x, int32_t y, int32_t w, int32_t h, bool lit);

// A cursor or an icon from a picture (straight alpha); the step that failed
// otherwise.
result<uniqueIcon> iconFromImage(const macImage& img, bool cursor);

// The viewer's windows: one thread each, class "TesmoraMacWindow".
class macWin32Windows final : public macWindowSystem {
 public:
  macWin32Windows(std::shared_ptr<macGameMode> game, Clock& clock);
  // Destroys every window left and waits for their threads.
  ~macWin32Windows() override;
  macWindowHandle openWindow(const std::shared_ptr<macViewer>& v, const std::string& title,
                             std::function<void()> ended) override;
  void postDestroy(macWindowHandle h) override;
  void sendScale(macViewer& v, macWindowHandle h) override;
  void macResized(macViewer& v, macWindowHandle h) override;
  void compose(macViewer& v, macWindowHandle h) override;
  void setCursor(macViewer& v, const std::string& png, int32_t hx, int32_t hy) override;

  // Whether the window is still listed, and its pixels as last drawn.
  static bool listed(macWindowHandle h);
  static std::vector<uint32_t> drawn(macWindowHandle h, int32_t& w, int32_t& hgt);
  static bool updated(macWindowHandle h);

 private:
  std::shared_ptr<macGameMode> game_;
  Clock& clock_;
  taskGroup threads_;
};

}  // namespace kv
