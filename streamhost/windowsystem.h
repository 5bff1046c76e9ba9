// What single-window streams and previews read of the PC's desktop and do
// to it: the window facts the app windows read too, and the streams' own:
// the Z order, the pointer, the last input, a redraw, and a grab of pixels.
// The system implementation sits in windowsystem_windows.cpp; elsewhere
// there are no windows, and tests hand in a table of fake ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rect.h"
#include "base/tasks.h"
#include "base/windowqueries.h"

namespace kv {

// Pixels as red, green, blue, alpha, top row first.
struct rgbaPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

struct screenPoint {
  int32_t x = 0, y = 0;
};

// The shared window facts, and what only the streams need besides.
class windowSystem : public windowQueries {
 public:
  // The next window above w in the Z order; 0 at the top.
  virtual uint64_t windowAbove(uint64_t w) = 0;
  virtual std::optional<screenPoint> cursorPos() = 0;
  // The monitor nearest the window, as a handle; 0 when none.
  virtual uint64_t monitorOf(uint64_t w) = 0;
  // Milliseconds since the last keyboard or mouse input (injected input
  // too); nothing when it can't be read.
  virtual std::optional<uint32_t> sinceLastInput() = 0;
  // Repaints the window and its children now.
  virtual void redraw(uint64_t w) = 0;
  // A screen region (w = 0) or the window's own whole picture
  // (PrintWindow), width × height from x, y; an error naming the step that
  // failed, or "no such window" for a window that is gone.
  virtual result<rgbaPicture> grab(uint64_t w, int32_t x, int32_t y, int32_t width, int32_t height) = 0;
};

// The desktop of this computer; on Linux one without windows.
std::unique_ptr<windowSystem> systemWindowSystem();

// No desktop wired in: no windows, a 0 x 0 screen, nothing to grab.
class windowSystemNotBuilt final : public windowSystem {
 public:
  int32_t screenWidth() override { return 0; }
  int32_t screenHeight() override { return 0; }
  hwnd_t foregroundWindow() override { return 0; }
  bool exists(hwnd_t) override { return false; }
  uint32_t pid(hwnd_t) override { return 0; }
  hwnd_t owner(hwnd_t) override { return 0; }
  std::string className(hwnd_t) override { return ""; }
  std::string title(hwnd_t) override { return ""; }
  bool visible(hwnd_t) override { return false; }
  bool iconic(hwnd_t) override { return false; }
  uint32_t style(hwnd_t) override { return 0; }
  uint32_t exStyle(hwnd_t) override { return 0; }
  std::optional<uint32_t> cloaked(hwnd_t) override { return std::nullopt; }
  std::optional<winRect> extendedFrame(hwnd_t) override { return std::nullopt; }
  std::optional<winRect> windowRect(hwnd_t) override { return std::nullopt; }
  uint64_t windowAbove(uint64_t) override { return 0; }
  std::optional<screenPoint> cursorPos() override { return std::nullopt; }
  uint64_t monitorOf(uint64_t) override { return 0; }
  std::optional<uint32_t> sinceLastInput() override { return std::nullopt; }
  void redraw(uint64_t) override {}
  result<rgbaPicture> grab(uint64_t, int32_t, int32_t, int32_t, int32_t) override { return fail("no desktop"); }
};

}  // namespace kv
