#include "core/macready.h"

namespace kv {

bool macConnectionReady(const appSnapshot& app) {
  return app.cfg.peer && app.cfg.peer->os == "darwin" && !app.addr.empty() && !app.oneWay;
}

}  // namespace kv
