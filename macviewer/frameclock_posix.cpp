#include "macviewer/viewer.h"

namespace kv {

namespace {

// No desktop compositor to wait on here: the presenter sleeps instead.
class noCompositor final : public frameClock {
 public:
  result<void> nextFrame() override { return fail("no desktop compositor"); }
};

}  // namespace

std::shared_ptr<frameClock> systemFrameClock() { return std::make_shared<noCompositor>(); }

}  // namespace kv
