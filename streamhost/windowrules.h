// Where a streamed window lies and whether it is in front; whether its
// screen region shows it and nothing else, so it may be captured as plain
// desktop pixels; and the ffmpeg capture filter for either way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/rect.h"
#include "base/tasks.h"
#include "streamhost/windowsystem.h"

namespace kv {

class appWindowServices;

using captureRect = winRect;

// The visible frame of a visible window at least 2 × 2 pixels.
std::optional<captureRect> visibleFrame(windowSystem& ws, uint64_t w);
// The window is the foreground window or owns it within three owner steps.
bool isFrontWindow(windowSystem& ws, uint64_t w);
// The pointer lies in the window's visible frame.
bool pointerOver(windowSystem& ws, uint64_t w);
// p is w's own popup: owned by it, or a menu or no-activate or tool popup of
// its process.
bool capturePopupOf(windowSystem& ws, uint64_t p, uint64_t w);
// The screen region r shows w and nothing else, on the primary screen.
bool canCaptureDesktopRegion(windowSystem& ws, uint64_t w, const captureRect& r);
// The window is better captured as a screen region than through window capture.
bool prefersDesktopCapture(windowSystem& ws, appWindowServices& apps, uint64_t w, std::string_view exe);
// The ffmpeg source filter: a screen region, or the window itself.
std::string windowSource(uint64_t w, const captureRect& r, int rate, bool region);

// The window the Mac just worked in, counted active for 2 s.
class interactiveHints {
 public:
  void hint(uint64_t w, steadyTime now);
  bool active(uint64_t w, steadyTime now) const;

 private:
  mutable std::mutex mu_;
  uint64_t window_ = 0;
  steadyTime expires_{};
};

struct windowClass {
  bool tool = false, popup = false, dialog = false;
  bool operator==(const windowClass&) const = default;
};
// A dialog box or the file-operation progress window.
bool dialogClass(std::string_view cls);
windowClass classifyWindowStream(uint32_t exStyle, uint64_t owner, std::string_view cls);
windowClass classifyWindowStream(windowSystem& ws, uint64_t w);

}  // namespace kv
