// What the window rules read of the desktop and what they do to it, as two
// small interfaces: the facts (the window facts the window streams read too,
// and the rules' own) and the actions. The system implementation sits in
// windowfacts_windows.cpp; on Linux there is no desktop, and tests hand in a
// table of fake windows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rect.h"
#include "base/windowqueries.h"

namespace kv {

inline bool hasWholeCaption(uint32_t style) { return (style & ws::caption) == ws::caption; }

inline constexpr uint32_t cloakedShell = 2;  // DWM_CLOAKED_SHELL
inline constexpr uint32_t lwaAlpha = 2;      // LWA_ALPHA

struct layeredAttrs {
  uint32_t flags = 0;
  uint8_t alpha = 255;
};

// The shared window facts, and what only the window rules read besides.
class windowFacts : public windowQueries {
 public:
  // Every top-level window, top of the Z order first.
  virtual std::vector<hwnd_t> topLevelWindows() = 0;
  // The virtual screen (every monitor together).
  virtual winRect virtualScreen() = 0;
  // The primary monitor's work area; nothing when it can't be read.
  virtual std::optional<winRect> primaryWorkArea() = 0;

  virtual bool zoomed(hwnd_t w) = 0;
  virtual bool enabled(hwnd_t w) = 0;
  // A minimised window's restored rectangle, in screen coordinates.
  virtual std::optional<winRect> restoredRect(hwnd_t w) = 0;
  virtual std::optional<layeredAttrs> layered(hwnd_t w) = 0;
  // The rectangle of the monitor the window is on; nothing when on none.
  virtual std::optional<winRect> monitorRect(hwnd_t w) = 0;
  // The client area together with the menu bar, clipped to the visible frame.
  virtual winRect contentRect(hwnd_t w) = 0;
  // The first child window of the class; 0 when none.
  virtual hwnd_t childOfClass(hwnd_t w, const std::string& cls) = 0;
  virtual hwnd_t lastActivePopup(hwnd_t w) = 0;
  // The window's answer to a non-client hit test at a screen point, waiting
  // at most 25 ms for a hung window; nothing when it didn't answer.
  virtual std::optional<int> hitTest(hwnd_t w, int32_t x, int32_t y) = 0;
  virtual bool capsLockOn() = 0;

  // The full image path of a process; an error naming the step when it
  // can't be read (a process that is gone or not ours to open).
  virtual result<std::string> processImagePath(uint32_t pid) = 0;
  // When the process started (any steady unit); 0 when unknown. Tells a
  // reused process id from the process that had it before.
  virtual uint64_t processStartTime(uint32_t pid) = 0;
};

// Where a window goes in the Z order when it is placed.
enum class zPlace { keep, top, topmost, notopmost };

// SetWindowPos flags used here.
namespace swp {
inline constexpr uint32_t noSize = 0x0001;
inline constexpr uint32_t noMove = 0x0002;
inline constexpr uint32_t noZOrder = 0x0004;
inline constexpr uint32_t noActivate = 0x0010;
}  // namespace swp

// ShowWindow commands used here.
namespace sw {
inline constexpr int maximize = 3;
inline constexpr int minimize = 6;
inline constexpr int restore = 9;
}  // namespace sw

// Each action that can fail answers the step that failed with the system's
// code (a window that is gone: "Invalid window handle").
class windowActions {
 public:
  virtual ~windowActions() = default;
  // Also reaches windows of elevated programs where the system allows it.
  virtual result<void> showWindowAny(hwnd_t w, int cmd) = 0;
  virtual result<void> setWindowPosAny(hwnd_t w, zPlace z, const winRect& r, uint32_t flags) = 0;
  // Succeeds whether the window was visible before or not.
  virtual result<void> showWindow(hwnd_t w, int cmd) = 0;
  virtual result<void> setWindowPos(hwnd_t w, zPlace z, uint32_t flags) = 0;
  // Repaints the window and its children now.
  virtual void redraw(hwnd_t w) = 0;
  // Posts WM_CLOSE; the window decides later whether it closes.
  virtual result<void> postClose(hwnd_t w) = 0;
  // Fails too when the system refuses to change the foreground.
  virtual result<void> setForeground(hwnd_t w) = 0;
  // Raises the window and calls SetForegroundWindow with this thread's input
  // attached to the foreground thread's (detached again before it returns).
  virtual void forceForeground(hwnd_t w) = 0;
  // Presses and releases one key (virtual key, scan code).
  virtual void tapKey(uint8_t vk, uint8_t scan) = 0;
  virtual void setCursorPos(int32_t x, int32_t y) = 0;
  // Starts a program (full path) in its folder without arguments, visible,
  // not waited for.
  virtual result<void> launch(const std::string& exe) = 0;
  // Starts a File Explorer window the same way.
  virtual result<void> startFileExplorer() = 0;
};

// The desktop of this computer (on Linux: no windows at all).
std::unique_ptr<windowFacts> systemWindowFacts();
std::unique_ptr<windowActions> systemWindowActions();

}  // namespace kv
