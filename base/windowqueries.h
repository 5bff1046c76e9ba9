// What the app windows and the window streams both read about a desktop
// window: one getter per fact. Each subsystem's own desktop interface
// extends this one; the system's answers sit in windowqueries_sys.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/rect.h"

namespace kv {

// A window handle travels as a plain integer.
using hwnd_t = uint64_t;

// Window style bits the rules look at (the values Windows gives them).
namespace ws {
inline constexpr uint32_t popup = 0x80000000u;
inline constexpr uint32_t disabled = 0x08000000u;
inline constexpr uint32_t border = 0x00800000u;
inline constexpr uint32_t dlgFrame = 0x00400000u;
inline constexpr uint32_t caption = border | dlgFrame;
inline constexpr uint32_t sysMenu = 0x00080000u;
inline constexpr uint32_t thickFrame = 0x00040000u;
}  // namespace ws
namespace wsEx {
inline constexpr uint32_t topmost = 0x00000008u;
inline constexpr uint32_t transparent = 0x00000020u;
inline constexpr uint32_t toolWindow = 0x00000080u;
inline constexpr uint32_t appWindow = 0x00040000u;
inline constexpr uint32_t layered = 0x00080000u;
inline constexpr uint32_t noRedirectionBitmap = 0x00200000u;
inline constexpr uint32_t noActivate = 0x08000000u;
}  // namespace wsEx

class windowQueries {
 public:
  virtual ~windowQueries() = default;
  // The primary screen's size; 0 × 0 when unknown.
  virtual int32_t screenWidth() = 0;
  virtual int32_t screenHeight() = 0;
  virtual hwnd_t foregroundWindow() = 0;

  virtual bool exists(hwnd_t w) = 0;
  // 0 when unknown.
  virtual uint32_t pid(hwnd_t w) = 0;
  virtual hwnd_t owner(hwnd_t w) = 0;
  virtual std::string className(hwnd_t w) = 0;
  virtual std::string title(hwnd_t w) = 0;
  virtual bool visible(hwnd_t w) = 0;
  virtual bool iconic(hwnd_t w) = 0;
  virtual uint32_t style(hwnd_t w) = 0;
  virtual uint32_t exStyle(hwnd_t w) = 0;
  // The DWM cloak value; nothing when it can't be read.
  virtual std::optional<uint32_t> cloaked(hwnd_t w) = 0;
  // The visible frame without the invisible resize borders (DWM); the
  // window rectangle where the system has no frame data.
  virtual std::optional<winRect> extendedFrame(hwnd_t w) = 0;
  // The outer rectangle, borders included.
  virtual std::optional<winRect> windowRect(hwnd_t w) = 0;
};

}  // namespace kv
