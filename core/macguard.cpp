// The replay check and the unsigned-body budget behind the paired Mac's
// request checks.
#include "base/net.h"
#include "core/app.h"
#include "core/fastlink.h"
#include "core/peeraddress.h"

namespace kv {

namespace {

bool loopback(const std::string& ip) { return ip == "127.0.0.1" || ip == "::1" || ip == "::ffff:127.0.0.1"; }

// The conversation behind a request the fast link bridged to the peer
// server on port; nothing for any other.
std::optional<fastLinkOrigin> bridgedFrom(const httpRequest& req, int port) {
  if (!loopback(req.remoteIP) || port <= 0 || port > 65535) return std::nullopt;
  return fastLinkSource(static_cast<std::uint16_t>(port), req.remotePort);
}

}  // namespace

std::string App::requestOrigin(const httpRequest& req) {
  // One address however the socket spells it: IPv4 mapped or not, and every
  // loopback form as one. The fast link's datagrams carry whatever source
  // their sender wrote, so its requests never speak for an address.
  if (!loopback(req.remoteIP)) return unmapIPv4(req.remoteIP);
  return "127.0.0.1";
}

replayPlace App::requestPlace(const httpRequest& req) {
  replayPlace at;
  if (auto conv = bridgedFrom(req, peerPort())) {
    // The bridge's own address says nothing: the conversation is the place.
    at.k = replayPlace::kind::conversation;
    if (auto a = addressBytes(conv->ip)) at.addr = *a;
    at.port = conv->port;
    at.conv = conv->conv;
    at.serial = conv->serial;
    return at;
  }
  if (auto a = addressBytes(req.remoteIP)) return replayPlace::address(*a);
  return at;  // an unreadable source is no place to come back from
}

bool App::admitSignature(macRequest& m, const httpRequest& req, std::string_view label, long long window,
                         bool repeatable) {
  m.origin = requestOrigin(req);
  auto use = replay_.check(label, req.headers.get("X-TQ-Sig"), requestPlace(req), m.ts, window, m.now, repeatable);
  m.fresh = use == replayGuard::use::first;
  return use != replayGuard::use::refused;
}

bool App::answerProves(const infoResp& info) {
  std::string key;
  {
    std::lock_guard lk(mu);
    key = cfg.pairKey;
  }
  if (info.cred.empty() || !decryptCred(key, info.cred)) return false;
  // A sealed text copied from an answer seen before proves nothing.
  long long now = svc.clock.unixSeconds();
  return replay_.check(labels::credKey, sha(info.cred), replayPlace{}, now, msgWindow, now) == replayGuard::use::first;
}

bool App::pairedMac(macRequest& m) const {
  std::lock_guard lk(mu);
  if (!cfg.peer || cfg.pairKey.empty()) return false;
  m.key = cfg.pairKey;
  m.peerName = cfg.peer->name;
  return true;
}

std::optional<macRequest> App::verifyMacMessage(const httpRequest& req, std::string_view kind, std::string_view body) {
  macRequest m;
  if (!pairedMac(m)) return std::nullopt;
  const std::string ts = req.headers.get("X-TQ-TS");
  m.now = svc.clock.unixSeconds();
  if (!validMsg(m.key, kind, ts, req.headers.get("X-TQ-Sig"), body, m.now)) return std::nullopt;
  m.ts = parseTS(ts);
  m.from = req.remoteIP;
  // Kinds are told apart by the message label and the kind itself.
  std::string label(labels::msg);
  label += kind;
  if (!admitSignature(m, req, label, msgWindow, false)) return std::nullopt;
  return m;
}

bool App::newestOfKind(std::string_view kind, long long ts) { return replay_.newest(kind, ts); }

unverifiedRead App::readUnverifiedBody(httpExchange& ex, const httpRequest& req, std::size_t limit, long long window,
                                       bool inclusive) {
  std::string origin = requestOrigin(req);
  bool preferred = loopback(origin) || isMacAddress(origin);
  // Bodies the fast link bridges are counted by their datagrams' source, so
  // one sender cannot take every share; but a source the sender wrote earns
  // no preference.
  if (auto src = bridgedFrom(req, peerPort())) {
    origin = "fast link " + unmapIPv4(src->ip);
    preferred = false;
  }
  return readUnverified(ex, req, origin, preferred, limit, svc.clock.unixSeconds(), window, inclusive);
}

}  // namespace kv
