// The input that carries a synthetic drag from our drag window to the drop
// point: press inside the drag window, move onto the point once the drag has
// started, release when the target accepts (or after a while), and Esc when
// the drag will not end. It runs beside the drag's message loop and talks to
// it only through the signals here.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/mouseflags.h"
#include "base/tasks.h"

namespace kv {

class dragInput {
 public:
  virtual ~dragInput() = default;
  virtual void setCursorPos(int32_t x, int32_t y) = 0;
  // One mouse event of zero distance with these flags (mouseFlag).
  virtual void mouse(uint32_t flags) = 0;
  virtual void escape(bool up) = 0;
};

struct dragSignals {
  doneLatch started;                  // the drag window's button press began the drag
  doneLatch stop;                     // the drag is over: the injector ends
  std::atomic<bool> accepted{false};  // the target showed an effect
  std::atomic<bool> dropNow{false};   // the drop source answers "drop" next
};

// The whole sequence for a drop at screen point (x, y); returns once the
// button is released and the drag is over or cancelled.
void injectDrag(dragInput& in, dragSignals& s, int32_t x, int32_t y, Clock& clock);

}  // namespace kv
