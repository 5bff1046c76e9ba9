#include "core/app.h"
#include "core/sign.h"

namespace kv {

std::optional<macRequest> App::verifyMacRequest(const httpRequest& req, const signedRoute& route,
                                                std::initializer_list<std::string_view> fields) {
  macRequest m;
  {
    std::lock_guard lk(mu);
    if (!cfg.peer || cfg.pairKey.empty()) return std::nullopt;
    m.key = cfg.pairKey;
    m.peerName = cfg.peer->name;
  }
  const std::string ts = req.headers.get("X-TQ-TS");
  std::string text(route.label);
  text += ts;
  for (std::string_view f : fields) {
    text += '|';
    text += f;
  }
  m.now = svc.clock->unixSeconds();
  if (!validSigned(m.key, ts, req.headers.get("X-TQ-Sig"), text, m.now, route.window, true)) return std::nullopt;
  m.ts = parseTS(ts);
  m.from = req.remoteIP;
  return m;
}

}  // namespace kv
