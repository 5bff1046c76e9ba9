// The frame rate and bit budget of a single-window stream: an active window
// may use most of the link budget, an idle one a small share of it.
#pragma once

#include <chrono>
#include <cstdint>

namespace kv {

// Time since the window last counted as active, above which it is idle.
inline constexpr std::chrono::seconds windowIdleAfter{4};

// rate capped by the link budget (kbit/s, 0 or less: none).
int windowRateFor(int rate, int64_t budget, std::chrono::nanoseconds idle);
// The encoder's budget in kbit/s at rate r, for a stream asked at fps and
// kbps, with open window sessions sharing the link.
int windowBudget(int r, int fps, int kbps, int64_t budget, std::chrono::nanoseconds idle, int64_t open);

}  // namespace kv
