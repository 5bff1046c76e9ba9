// How a /v1/stream request's headers are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"

namespace kv {

class appWindowServices;

// The text as a signed decimal integer clamped into low..high; text that is
// no integer gives def, unclamped.
int clampInt(std::string_view text, int def, int low, int high);
// An unsigned 64-bit decimal window handle; 0 when unreadable.
uint64_t parseHwnd(std::string_view text);

struct streamParams {
  int fps = 60;
  int kbps = 30000;  // 0: automatic
  int width = 0, height = 0;
  int scale = 0;         // percent, 0 = none
  std::string appMatch;  // empty: the whole desktop
  uint64_t window = 0;   // non-zero: one window's own stream
  bool fullChroma = false;
  bool legacyWindowUI = true;
  bool heartbeat = false;
  bool reconnect = false;
  std::string inset;
};

streamParams readStreamParams(const httpHeaders& h, appWindowServices& appWindows);

}  // namespace kv
