#include "core/macsend.h"

#include "core/app.h"
#include "core/peer.h"
#include "core/sign.h"

namespace kv {

std::string macSend::url(std::string_view path) const { return peerURL(host, port, path); }

httpClientRequest macSend::route(std::string method, std::string_view path, std::string_view label,
                                 std::initializer_list<std::string_view> fields) const {
  const std::string t = std::to_string(ts);
  std::string text(label);
  text += t;
  for (auto f : fields) {
    text += '|';
    text += f;
  }
  httpClientRequest req;
  req.method = std::move(method);
  req.url = url(path);
  req.headers.set("X-TQ-TS", t);
  req.headers.set("X-TQ-Sig", sign(key, text));
  return req;
}

httpClientRequest macSend::message(std::string method, std::string_view path, std::string_view kind,
                                   std::string_view text) const {
  const std::string t = std::to_string(ts);
  httpClientRequest req;
  req.method = std::move(method);
  req.url = url(path);
  req.headers.set("X-TQ-TS", t);
  req.headers.set("X-TQ-Sig", msgSig(key, kind, t, text));
  return req;
}

std::optional<macSend> macSendOf(const appSnapshot& s, long long ts) {
  if (!s.cfg.peer) return std::nullopt;
  return macSend{s.cfg.pairKey, s.addr, s.cfg.peer->port, ts};
}

}  // namespace kv
