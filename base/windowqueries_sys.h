// The system's answers to the window queries, one file per platform
// (Win32 calls; on Linux a desktop without windows), and the one
// implementation of them that each subsystem's system desktop builds on.
#pragma once

#include <type_traits>

#include "base/windowqueries.h"

namespace kv {

namespace sysWindow {
int32_t screenWidth();
int32_t screenHeight();
hwnd_t foregroundWindow();
bool exists(hwnd_t w);
uint32_t pid(hwnd_t w);
hwnd_t owner(hwnd_t w);
std::string className(hwnd_t w);
std::string title(hwnd_t w);
bool visible(hwnd_t w);
bool iconic(hwnd_t w);
uint32_t style(hwnd_t w);
uint32_t exStyle(hwnd_t w);
std::optional<uint32_t> cloaked(hwnd_t w);
// The DWM frame alone, without the window-rectangle fallback.
std::optional<winRect> dwmFrame(hwnd_t w);
std::optional<winRect> extendedFrame(hwnd_t w);
std::optional<winRect> windowRect(hwnd_t w);
}  // namespace sysWindow

// Facts (a subsystem's interface that extends windowQueries) with every
// shared query answered by the system; the subsystem adds its own.
template <class Facts>
class systemWindowQueries : public Facts {
  static_assert(std::is_base_of_v<windowQueries, Facts>);

 public:
  int32_t screenWidth() override { return sysWindow::screenWidth(); }
  int32_t screenHeight() override { return sysWindow::screenHeight(); }
  hwnd_t foregroundWindow() override { return sysWindow::foregroundWindow(); }
  bool exists(hwnd_t w) override { return sysWindow::exists(w); }
  uint32_t pid(hwnd_t w) override { return sysWindow::pid(w); }
  hwnd_t owner(hwnd_t w) override { return sysWindow::owner(w); }
  std::string className(hwnd_t w) override { return sysWindow::className(w); }
  std::string title(hwnd_t w) override { return sysWindow::title(w); }
  bool visible(hwnd_t w) override { return sysWindow::visible(w); }
  bool iconic(hwnd_t w) override { return sysWindow::iconic(w); }
  uint32_t style(hwnd_t w) override { return sysWindow::style(w); }
  uint32_t exStyle(hwnd_t w) override { return sysWindow::exStyle(w); }
  std::optional<uint32_t> cloaked(hwnd_t w) override { return sysWindow::cloaked(w); }
  std::optional<winRect> extendedFrame(hwnd_t w) override { return sysWindow::extendedFrame(w); }
  std::optional<winRect> windowRect(hwnd_t w) override { return sysWindow::windowRect(w); }
};

}  // namespace kv
