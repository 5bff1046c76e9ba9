// Whether the paired computer is a Mac that answers requests directly: what
// the panel's Mac features and the Mac viewer check before they reach it.
#pragma once

#include "core/app.h"

namespace kv {

// A paired peer whose os is exactly "darwin", a current address, and not
// one-way mode.
inline bool macConnectionReady(const appSnapshot& app) {
  return app.cfg.peer && app.cfg.peer->os == "darwin" && !app.addr.empty() && !app.oneWay;
}

}  // namespace kv
