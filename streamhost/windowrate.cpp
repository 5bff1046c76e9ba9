#include "streamhost/windowrate.h"

#include <algorithm>

namespace kv {

int windowRateFor(int rate, int64_t b, std::chrono::nanoseconds idle) {
  if (b <= 0) return rate;
  if (idle <= windowIdleAfter) {
    if (b < 900) return std::min(rate, 15);
    if (b < 2500) return std::min(rate, 30);
    return rate;
  }
  return b < 2500 ? std::min(rate, 10) : rate;
}

int windowBudget(int r, int fps, int kbps, int64_t b, std::chrono::nanoseconds idle, int64_t open) {
  int64_t base = kbps;
  if (r < fps && r <= 24) base = std::min<int64_t>(kbps, int64_t(r) * 300 + 5000);
  if (b <= 0) return static_cast<int>(base);
  int64_t share =
      idle <= windowIdleAfter ? b * 80 / 100 : std::max<int64_t>(b * 15 / 100 / std::max<int64_t>(open - 1, 1), 60);
  return static_cast<int>(std::min(share, base));
}

}  // namespace kv
