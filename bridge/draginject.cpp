#include "bridge/draginject.h"

#include <chrono>

#include "base/scope.h"

namespace kv {

namespace {

using namespace std::chrono_literals;

constexpr auto startWait = 300ms;
constexpr auto settleBeforeMove = 12ms;
constexpr auto nudgeAfter = 65ms;
constexpr auto acceptWait = 450ms;
constexpr auto step = 8ms;
constexpr auto endWait = 1s;

}  // namespace

void injectDrag(dragInput& in, dragSignals& s, int32_t x, int32_t y, Clock& clock) {
  bool released = false;
  // The button is never left pressed, whatever way this ends.
  scopeExit release([&] {
    if (!released) in.mouse(mouseFlag::leftUp);
  });
  // 6 pixels inside the drag window's left edge.
  in.setCursorPos(x - 14, y);
  in.mouse(mouseFlag::leftDown);
  if (!s.started.wait(startWait, clock) || s.stop.closed()) return;
  if (!clock.sleepFor(settleBeforeMove, s.stop.token())) return;
  in.setCursorPos(x, y);
  steadyTime t = clock.now();
  bool nudged = false;
  while (!s.accepted && clock.now() - t < acceptWait) {
    if (!nudged && clock.now() - t >= nudgeAfter) {
      // Some targets look only at a move that comes after the cursor is in.
      in.mouse(mouseFlag::move);
      nudged = true;
    }
    if (!clock.sleepFor(step, s.stop.token())) return;
  }
  s.dropNow = true;
  in.mouse(mouseFlag::leftUp);
  released = true;
  if (!s.stop.wait(endWait, clock)) {
    in.escape(false);
    in.escape(true);
  }
}

}  // namespace kv
