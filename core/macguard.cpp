// The replay check and the unsigned-body budget behind the paired Mac's
// request checks, and the proofs that an address is the Mac's.
#include "base/crypto.h"
#include "base/json.h"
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

// ---- Address proofs.
//
// What a proof promises: the Mac, holding the pair key, answered this probe
// live. The PC signs one "deviceResources" message to the address; the Mac
// answers with its resource sample sealed under the pair key. A sample
// counts once: every one the PC has seen (proofs and the panel's alike) is
// kept in a lasting guard, and one the PC sealed itself is known by its
// nonce (sealOwn). So no copy of an earlier answer and nothing the PC
// handed out proves anything, and the Mac need not be asked again while
// the address keeps answering.
// Its limit: the protocol has no challenge of its own, so the sealed sample
// is not bound to this request. A device that relays the request to the
// real Mac while it is awake (at once, or later within the request's signed
// window) gets a fresh sample and passes. And a sample forgotten once the
// guard is full (some 16,000 newer ones: a day or more of the panel's
// polls) could pass again.

namespace {

constexpr std::string_view sampleLabel = "sample|";
// A sealed sample holds no time: it is kept for as long as the pair key
// could open it (in practice until the guard makes room).
constexpr long long sampleMemory = 10LL * 365 * 24 * 3600;

// The Mac's own format; what any sample carries is its load figures.
bool readsAsSample(const std::string& text) {
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return false;
  for (const char* k : {"cpu", "memory"}) {
    auto it = j->find(k);
    if (it == j->end() || !(it->is_number() || it->is_null())) return false;
  }
  return true;
}

}  // namespace

replayFiles samplesFiles(const replayFiles& signatures) {
  if (signatures.own.empty()) return {};
  return {signatures.own.parent_path() / "samples.bin", {}};
}

bool App::provenAddress(const std::string& host) const {
  std::lock_guard lk(mu);
  return proven_.contains(host);
}

void App::noteProven(const std::string& host, bool proven) {
  if (host.empty()) return;
  std::lock_guard lk(mu);
  if (proven)
    proven_.insert(host);
  else
    proven_.erase(host);
}

void App::forgetProofs() {
  std::lock_guard lk(mu);
  proven_.clear();
}

bool App::proveAddress(const macSend& to) {
  auto answer = svc.net->fetchMsg(to, "deviceResources", "{}");
  return answer && resourceProof(*answer);
}

bool App::resourceProof(const std::string& answer) {
  std::string key;
  {
    std::lock_guard lk(mu);
    key = cfg.pairKey;
  }
  auto j = parseJSON(answer);
  if (!j || !j->is_object()) return false;
  auto v = j->find("value");
  if (v == j->end() || !v->is_string()) return false;
  const std::string sealed = v->get<std::string>();
  auto raw = base64Decode(sealed);
  auto text = unseal(key, sealed);
  if (!raw || !text || sealedOwn(key, sealed) || !readsAsSample(*text)) return false;
  long long now = svc.clock.unixSeconds();
  return samplesSeen_.check(sampleLabel, sha(*raw), replayPlace{}, now, sampleMemory, now) == replayGuard::use::first;
}

std::optional<std::string> App::openMacSample(const std::string& sealed) {
  std::string key;
  {
    std::lock_guard lk(mu);
    key = cfg.pairKey;
  }
  auto text = unseal(key, sealed);
  if (!text) return std::nullopt;
  if (auto raw = base64Decode(sealed)) {
    long long now = svc.clock.unixSeconds();
    (void)samplesSeen_.check(sampleLabel, sha(*raw), replayPlace{}, now, sampleMemory, now);
  }
  return text;
}

}  // namespace kv
