#include "base/windowqueries_sys.h"
#include "streamhost/windowsystem.h"

namespace kv {

namespace {

// A desktop with no windows: nothing to capture, nothing in front.
class noWindows final : public systemWindowQueries<windowSystem> {
 public:
  uint64_t windowAbove(uint64_t) override { return 0; }
  std::optional<screenPoint> cursorPos() override { return std::nullopt; }
  uint64_t monitorOf(uint64_t) override { return 0; }
  std::optional<uint32_t> sinceLastInput() override { return std::nullopt; }
  void redraw(uint64_t) override {}
  result<rgbaPicture> grab(uint64_t, int32_t, int32_t, int32_t, int32_t) override {
    return fail("not available on this system");
  }
};

}  // namespace

std::unique_ptr<windowSystem> systemWindowSystem() { return std::make_unique<noWindows>(); }

}  // namespace kv
