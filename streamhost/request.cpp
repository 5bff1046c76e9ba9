#include "streamhost/request.h"

#include <charconv>
#include <limits>

#include "streamhost/seams.h"

namespace kv {
namespace {

std::optional<long long> parseInt64(std::string_view t) {
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) return std::nullopt;
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

int clampInt(std::string_view text, int def, int low, int high) {
  auto v = parseInt64(text);
  if (!v) return def;
  if (*v < low) return low;
  if (*v > high) return high;
  return static_cast<int>(*v);
}

uint64_t parseHwnd(std::string_view t) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 0;
  return v;
}

streamParams readStreamParams(const httpHeaders& h, appWindowServices& appWindows) {
  streamParams p;
  p.fps = clampInt(h.get("X-TQ-FPS"), 60, 15, 120);
  auto kb = parseInt64(h.get("X-TQ-Bitrate"));
  if (!kb) {
    p.kbps = 30000;
  } else if (*kb == 0) {
    p.kbps = 0;
  } else {
    p.kbps = clampInt(h.get("X-TQ-Bitrate"), 30000, 1000, 250000);
  }
  p.width = clampInt(h.get("X-TQ-W"), 0, 0, 7680);
  p.height = clampInt(h.get("X-TQ-H"), 0, 0, 4320);
  p.scale = clampInt(h.get("X-TQ-Scale"), 0, 0, 300);
  if (p.scale < 100) p.scale = 0;
  p.appMatch = appWindows.appModeMatch(h.get("X-TQ-App"));
  p.window = parseHwnd(h.get("X-TQ-Window"));
  p.fullChroma = h.get("X-TQ-Chroma") == "444";
  p.legacyWindowUI = h.get("X-TQ-Window-UI") != "2";
  p.heartbeat = h.get("X-TQ-Heartbeat") == "1";
  p.reconnect = h.get("X-TQ-Reconnect") == "1";
  p.inset = h.get("X-TQ-Inset");
  return p;
}

}  // namespace kv
