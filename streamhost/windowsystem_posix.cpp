#include "streamhost/windowsystem.h"

namespace kv {

namespace {

// A desktop with no windows: nothing to capture, nothing in front.
class noWindows final : public windowSystem {
 public:
  bool exists(uint64_t) override { return false; }
  bool visible(uint64_t) override { return false; }
  bool iconic(uint64_t) override { return false; }
  std::optional<winRect> extendedFrame(uint64_t) override { return std::nullopt; }
  std::optional<winRect> windowRect(uint64_t) override { return std::nullopt; }
  uint64_t foregroundWindow() override { return 0; }
  uint64_t owner(uint64_t) override { return 0; }
  uint64_t windowAbove(uint64_t) override { return 0; }
  uint32_t pid(uint64_t) override { return 0; }
  uint32_t style(uint64_t) override { return 0; }
  uint32_t exStyle(uint64_t) override { return 0; }
  std::string className(uint64_t) override { return ""; }
  std::string title(uint64_t) override { return ""; }
  bool cloaked(uint64_t) override { return false; }
  int32_t screenWidth() override { return 0; }
  int32_t screenHeight() override { return 0; }
  std::optional<screenPoint> cursorPos() override { return std::nullopt; }
  uint64_t monitorOf(uint64_t) override { return 0; }
  std::optional<uint32_t> sinceLastInput() override { return std::nullopt; }
  void redraw(uint64_t) override {}
  std::optional<rgbaPicture> grab(uint64_t, int32_t, int32_t, int32_t, int32_t) override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<windowSystem> systemWindowSystem() { return std::make_unique<noWindows>(); }

}  // namespace kv
