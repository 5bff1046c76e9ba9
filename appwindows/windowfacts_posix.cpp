#include "appwindows/windowfacts.h"
#include "base/windowqueries_sys.h"

namespace kv {

namespace {

// Linux has no Windows desktop: no windows, and nothing to act on. The
// virtual screen is the X display's one screen.
class noWindows final : public systemWindowQueries<windowFacts> {
 public:
  std::vector<hwnd_t> topLevelWindows() override { return {}; }
  winRect virtualScreen() override { return {0, 0, sysWindow::screenWidth(), sysWindow::screenHeight()}; }
  std::optional<winRect> primaryWorkArea() override { return std::nullopt; }
  bool zoomed(hwnd_t) override { return false; }
  bool enabled(hwnd_t) override { return false; }
  std::optional<winRect> restoredRect(hwnd_t) override { return std::nullopt; }
  std::optional<layeredAttrs> layered(hwnd_t) override { return std::nullopt; }
  std::optional<winRect> monitorRect(hwnd_t) override { return std::nullopt; }
  winRect contentRect(hwnd_t) override { return {}; }
  hwnd_t childOfClass(hwnd_t, const std::string&) override { return 0; }
  hwnd_t lastActivePopup(hwnd_t) override { return 0; }
  std::optional<int> hitTest(hwnd_t, int32_t, int32_t) override { return std::nullopt; }
  bool capsLockOn() override { return false; }
  result<std::string> processImagePath(uint32_t) override { return fail("not available on this system"); }
  uint64_t processStartTime(uint32_t) override { return 0; }
};

class noActions final : public windowActions {
 public:
  result<void> showWindowAny(hwnd_t, int) override { return fail("not available on this system"); }
  result<void> setWindowPosAny(hwnd_t, zPlace, const winRect&, uint32_t) override {
    return fail("not available on this system");
  }
  result<void> showWindow(hwnd_t, int) override { return fail("not available on this system"); }
  result<void> setWindowPos(hwnd_t, zPlace, uint32_t) override { return fail("not available on this system"); }
  void redraw(hwnd_t) override {}
  result<void> postClose(hwnd_t) override { return fail("not available on this system"); }
  result<void> setForeground(hwnd_t) override { return fail("not available on this system"); }
  void forceForeground(hwnd_t) override {}
  void tapKey(uint8_t, uint8_t) override {}
  void setCursorPos(int32_t, int32_t) override {}
  result<void> launch(const std::string&) override { return fail("not available on this system"); }
  result<void> startFileExplorer() override { return fail("not available on this system"); }
};

}  // namespace

std::unique_ptr<windowFacts> systemWindowFacts() { return std::make_unique<noWindows>(); }
std::unique_ptr<windowActions> systemWindowActions() { return std::make_unique<noActions>(); }

}  // namespace kv
