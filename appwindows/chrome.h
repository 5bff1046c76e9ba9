// The desktop chrome in window mode: while single PC windows are shown on the
// Mac, the screen edges the Mac covers are reserved with app bars, the
// taskbar auto-hides and is hidden, and Snap is off. Each change is written
// down in a marker file first, so restoreTaskbar can undo it — at the end of
// window mode, or at the next start after a crash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appwindows/windowfacts.h"
#include "base/error.h"

namespace kv {

// Widths in pixels of the left, top, right and bottom edges; 0 or less: no
// app bar there.
struct edgeWidths {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const edgeWidths&) const = default;
};

inline constexpr uint32_t absAutoHide = 1;  // ABS_AUTOHIDE

// The system calls of the desktop chrome.
class chromeSystem {
 public:
  virtual ~chromeSystem() = default;
  virtual int32_t screenWidth() = 0;
  virtual int32_t screenHeight() = 0;
  // The primary taskbar first, then up to 8 secondary ones.
  virtual std::vector<hwnd_t> trayWindows() = 0;
  virtual uint32_t taskbarState(hwnd_t primary) = 0;
  virtual void setTaskbarState(hwnd_t primary, uint32_t state) = 0;
  virtual void showTaskbar(hwnd_t w, bool show) = 0;
  virtual bool snapOn() = 0;
  virtual result<void> setSnap(bool on) = 0;
  // Transparency effects back on, and every window told the colours changed
  // (told even when the setting could not be written).
  virtual result<void> enableTransparency() = 0;
  // Starts the one thread that owns the app-bar windows; it calls pass()
  // at least every 300 ms, for the life of the process.
  virtual result<void> startAppBarThread(std::function<void()> pass) = 0;
  // On that thread: the app bars made to match the widths. Every edge is
  // tried; the error names the first step that failed.
  virtual result<void> applyAppBars(const edgeWidths& w) = 0;
};

// This system's (on Linux: no taskbar, no Snap, no app bars).
std::unique_ptr<chromeSystem> makeChromeSystem();

class desktopChrome {
 public:
  // settings: the folder of the marker files. The app-bar thread holds on
  // to the system and the edge widths, so they outlive this object.
  desktopChrome(std::filesystem::path settings, std::shared_ptr<chromeSystem> sys);
  desktopChrome(const desktopChrome&) = delete;
  desktopChrome& operator=(const desktopChrome&) = delete;

  // The Mac's insets "l,t,r,b" (each 0 to 2000): records the Mac work area
  // (kept when every side moved less than 48 px) and reserves its edges.
  // Unusable text is ignored.
  void setWorkArea(std::string_view insets);
  // The Mac work area; all zero before the first setWorkArea.
  winRect workArea() const;
  void reserveEdges(edgeWidths w);
  std::vector<hwnd_t> trayWindows() { return sys_->trayWindows(); }
  void hideTaskbar();
  void restoreTaskbar();
  void snapOff();
  void snapRestore();

  std::filesystem::path taskbarMarker() const { return dir_ / "taskbar-hidden"; }
  std::filesystem::path taskbarOwnFile() const { return dir_ / "taskbar-own"; }
  std::filesystem::path snapMarker() const { return dir_ / "snap-off"; }
  std::filesystem::path transparencyMarker() const { return dir_ / "transparency-off"; }

  // One pass of the app-bar thread (tests call it directly).
  void appBarPass();

 private:
  void transparencyRestore();

  struct edges {
    std::mutex mu;
    edgeWidths wanted, applied;
    bool threadStarted = false;
  };
  static void appBarPass(chromeSystem& sys, edges& e);

  std::filesystem::path dir_;
  std::shared_ptr<chromeSystem> sys_;
  mutable std::mutex areaMu_;
  winRect area_;
  std::shared_ptr<edges> edges_ = std::make_shared<edges>();
};

}  // namespace kv
