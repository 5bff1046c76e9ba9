#include "appwindows/chrome.h"

namespace kv {

namespace {

// No taskbar, no Snap and no app bars on this system: hiding does nothing
// and restoring only tidies the markers.
class noChrome final : public chromeSystem {
 public:
  int32_t screenWidth() override { return 0; }
  int32_t screenHeight() override { return 0; }
  std::vector<hwnd_t> trayWindows() override { return {}; }
  uint32_t taskbarState(hwnd_t) override { return 0; }
  void setTaskbarState(hwnd_t, uint32_t) override {}
  void showTaskbar(hwnd_t, bool) override {}
  bool snapOn() override { return false; }
  result<void> setSnap(bool) override { return {}; }
  result<void> enableTransparency() override { return {}; }
  result<void> startAppBarThread(std::function<void()>) override { return {}; }
  result<void> applyAppBars(const edgeWidths&) override { return {}; }
};

}  // namespace

std::unique_ptr<chromeSystem> makeChromeSystem() { return std::make_unique<noChrome>(); }

}  // namespace kv
