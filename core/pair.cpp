#include "core/pair.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/crypto.h"
#include "base/env.h"
#include "base/log.h"
#include "base/net.h"
#include "base/trim.h"
#include "core/app.h"
#include "core/reconcile.h"
#include "core/sign.h"

namespace kv {

using namespace std::chrono_literals;

namespace {

constexpr auto codeLife = 600s;
constexpr size_t pairBodyLimit = 64 << 10;
constexpr size_t pairReplyLimit = 256 << 10;
constexpr int maxPairFails = 10;

bool parsePort(std::string_view s, int& out) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 1 || v > 65535) return false;
  out = v;
  return true;
}

// Private or link-local unicast, IPv4 or IPv6: where an offer's computer may sit.
bool offerAddress(const std::string& ip) {
  if (auto v4 = parseIPv4(unmapIPv4(ip))) {
    uint32_t a = *v4;
    return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 || (a >> 16) == 0xA9FE;
  }
  // IPv6: fc00::/7 or fe80::/10, judged by a full first group.
  auto colon = ip.find(':');
  if (colon != 4 || ip.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return false;
  unsigned g = 0;
  std::from_chars(ip.data(), ip.data() + 4, g, 16);
  return (g & 0xFE00) == 0xFC00 || (g & 0xFFC0) == 0xFE80;
}

// The request's source as dotted IPv4 text; empty for IPv6.
std::string sourceIPv4(const httpRequest& req) {
  std::string ip = unmapIPv4(req.remoteIP);
  return parseIPv4(ip) ? ip : std::string();
}

// The fast-link bridge reaches the peer server from 127.0.0.1; that is this
// PC, never the other computer.
bool bridgeSource(const std::string& host) { return host == "127.0.0.1"; }

}  // namespace

std::string newPairCode() {
  std::string out;
  for (size_t i = 0; i < pairCodeLen; ++i) out += pairAlphabet[randomBelow(static_cast<uint32_t>(pairAlphabet.size()))];
  return out;
}

std::string normalizeCode(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if ((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) out += u;
  }
  return out;
}

std::string codeKey(std::string_view code) { return sha(std::string(labels::codeKey) + std::string(code)); }

std::string pairKeyFor(std::string_view code, std::string_view responderId, std::string_view joinerId) {
  std::string t(labels::pairKeyFor);
  t += code;
  t += '|';
  t += responderId;
  t += '|';
  t += joinerId;
  return sha(t);
}

std::string pairOS() {
  auto os = getEnv("TESMORA_TEST_OS");
  if (os && getEnv("TESMORA_HOME")) return *os;
  return "windows";
}

cand parseJoinAddress(std::string_view address, int ownPort) {
  // host:port, [v6]:port; a bare IPv6 address has too many colons to split.
  std::string_view host, port;
  bool split = false;
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close != std::string_view::npos && close + 1 < address.size() && address[close + 1] == ':') {
      host = address.substr(1, close - 1);
      port = address.substr(close + 2);
      split = true;
    }
  } else if (auto colon = address.rfind(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    split = host.find(':') == std::string_view::npos;
  }
  if (!split) return {std::string(address), ownPort};
  int p = ownPort;
  if (!parsePort(port, p)) p = ownPort;
  return {std::string(host), p};
}

void from_json(const json& j, pairOffer& o) {
  o = {};
  if (!j.is_object()) return;
  readString(j, "device", o.device);
  readString(j, "code", o.code);
  readString(j, "name", o.name);
  readString(j, "os", o.os);
  readInt(j, "port", o.port);
  o.addrs = readStrings(j, "addrs");
}

std::string App::startPairCode() {
  std::lock_guard lk(mu);
  pairCode = newPairCode();
  pairExpiry = svc.clock.now() + codeLife;
  pairFails = 0;
  return pairCode;
}

void App::cancelPairCode() {
  std::lock_guard lk(mu);
  pairCode.clear();
}

App::adoption App::adoptPeer(Peer peer, std::string key, const std::string& onlyWhileCode) {
  adoption a;
  a.saved = changeAndSave([&](App& app) {
    if (!onlyWhileCode.empty() && (app.pairCode != onlyWhileCode || app.svc.clock.now() >= app.pairExpiry))
      return false;
    a.adopted = true;
    a.previous = std::move(app.cfg.peer);
    app.cfg.peer = std::move(peer);
    app.cfg.pairKey = std::move(key);
    app.cfg.loginUser.clear();
    app.pairCode.clear();
    app.authFailed = false;
    app.failedWith.clear();
    app.proven_.clear();
    return true;
  });
  if (!a.adopted) a.saved = {};
  if (!a.saved) {
    // The old pairing stays (the settings went back with the failed save),
    // and so does the code, so the same code can be tried again.
    a.previous.reset();
    std::lock_guard lk(mu);
    if (pairCode.empty() && !onlyWhileCode.empty()) pairCode = onlyWhileCode;
  }
  return a;
}

result<void> App::forgetPeer() {
  std::string before;
  auto saved = changeAndSave([&before](App& app) {
    before = app.secret;
    app.cfg.peer.reset();
    app.cfg.pairKey.clear();
    app.cfg.loginUser.clear();
    app.secret.clear();
    app.addr.clear();
    app.authFailed = false;
    app.mounts.clear();
    app.mode = "offline";
    app.proven_.clear();
    return true;
  });
  if (!saved) {
    // Still paired, as the file says: the password stays for the drives.
    std::lock_guard lk(mu);
    if (secret.empty()) secret = std::move(before);
  }
  return saved;
}

void App::unmountPeer(const Peer& peer, bool force) {
  for (const auto& m : ourMounts(svc.drv->listMounts(), peer)) {
    auto r = svc.drv->unmountShare(m.host, m.share, m.target, force);
    if (!r) logf("unmount %s: %s", m.target.c_str(), r.error().msg.c_str());
  }
}

httpResponse App::hPair(httpRequest& req, httpExchange& ex) {
  if (req.method != "POST") return httpResponse::text(405, "method");
  auto body = ex.readBody(pairBodyLimit);
  if (!body) return httpResponse::text(400, "bad request");

  std::string code;
  {
    std::lock_guard lk(mu);
    if (!pairCode.empty() && svc.clock.now() < pairExpiry) code = pairCode;
  }
  if (code.empty()) return httpResponse::text(403, "not pairing");

  const std::string ck = codeKey(code);
  if (!constantTimeEqual(sign(ck, *body), req.headers.get("X-TQ-Sig"))) {
    std::lock_guard lk(mu);
    // Count only against the code that was checked; a new code starts afresh.
    if (pairCode == code && ++pairFails >= maxPairFails) pairCode.clear();
    return httpResponse::text(401, "bad code");
  }

  auto joiner = decodeInfo(*body);
  if (!joiner || joiner->id.empty()) return httpResponse::text(400, "bad request");
  long long now = svc.clock.unixSeconds();
  if (!inWindow(joiner->ts, now, 600, true)) return httpResponse::text(401, "clock skew");

  infoResp answer = selfInfo();
  answer.cred.clear();
  answer.msgs.clear();
  if (joiner->id == answer.id) return httpResponse::text(400, "self");

  std::vector<std::string> hosts;
  if (std::string src = sourceIPv4(req); !src.empty() && !bridgeSource(src)) hosts.push_back(src);
  for (const auto& a : joiner->addrs) {
    if (hosts.size() >= maxPeerHosts) break;
    if (hosts.empty() || a != hosts.front()) hosts.push_back(a);
  }

  // The code check and the new key are one step: of two joiners with the
  // right code only the first is paired.
  Peer p;
  p.id = joiner->id;
  p.name = joiner->name;
  p.os = joiner->os;
  p.user = joiner->user;
  p.port = joiner->port;
  p.hosts = std::move(hosts);
  auto took = adoptPeer(std::move(p), pairKeyFor(code, answer.id, joiner->id), code);
  if (!took.adopted) return httpResponse::text(403, "not pairing");
  // Not kept: the Mac must not take the new key for one this PC holds.
  if (!took.saved) return httpResponse::text(500, "not saved");
  std::optional<Peer>& previous = took.previous;
  if (previous) unmountPeer(*previous, true);

  httpResponse res;
  res.status = 200;
  res.body = encodeInfo(answer);
  res.headers.set("Content-Type", "application/json");
  res.headers.set("X-TQ-Sig", sign(ck, res.body));
  wake();
  return res;
}

result<void> App::joinPair(const std::string& typed, const std::string& address) {
  const std::string code = normalizeCode(typed);
  if (code.size() != pairCodeLen) return fail("The code must be 8 characters");

  std::vector<cand> cands;
  int ownPort;
  std::string ownId;
  {
    std::lock_guard lk(mu);
    ownPort = port;
    ownId = cfg.deviceId;
  }
  if (std::string a(trimSpace(address)); !a.empty()) {
    cands.push_back(parseJoinAddress(a, ownPort));
  } else {
    std::lock_guard lk(mu);
    auto now = svc.clock.now();
    for (const auto& [id, d] : seen)
      if (now - d.at < 30s) cands.push_back({d.host, d.port});
    for (const auto& a : ts.peers) cands.push_back({a, ownPort});
  }
  if (cands.empty())
    return fail(
        "No other Kelvara found on the network. Is the app open on the other computer? On this PC, Windows must "
        "first have been allowed to set Kelvara up (it asks once). If needed, enter the other computer’s address "
        "manually.");

  infoResp self = selfInfo();
  self.shares.clear();
  self.cred.clear();
  self.msgs.clear();
  const std::string body = encodeInfo(self);
  const std::string ck = codeKey(code);

  bool found = false;
  for (const auto& c : cands) {
    auto hello = svc.net->fetchHello(c.host, c.port);
    if (!hello || hello->id == ownId) continue;
    found = true;
    if (!hello->pairing) continue;

    httpClientRequest rq;
    rq.method = "POST";
    rq.url = "http://" + joinHostPort(c.host, static_cast<uint16_t>(c.port)) + "/v1/pair";
    rq.body = body;
    rq.headers.set("Content-Type", "application/json");
    rq.headers.set("X-TQ-Sig", sign(ck, body));
    rq.timeout = 2500ms;
    rq.maxReply = pairReplyLimit;
    auto res = svc.net->http(rq);
    if (!res) continue;
    if (res->status == 401) return fail("Incorrect code");
    if (res->status != 200) continue;
    if (!constantTimeEqual(sign(ck, res->body), res->headers.get("X-TQ-Sig")))
      return fail("The other computer couldn’t verify the code");
    auto info = decodeInfo(res->body);
    if (!info || info->id.empty()) continue;

    Peer p;
    p.id = info->id;
    p.name = info->name;
    p.os = info->os;
    p.user = info->user;
    p.port = c.port;
    p.hosts = hostsWithFirst(c.host, info->addrs);
    p.shares = info->shares;
    auto took = adoptPeer(std::move(p), pairKeyFor(code, info->id, ownId));
    if (took.previous) unmountPeer(*took.previous, true);
    wake();
    if (!took.saved) return fail(took.saved.error());
    return {};
  }
  if (found) return fail("Found the other computer, but it isn’t in pairing mode. Click \"Create code\" there.");
  return fail("Couldn’t reach the other computer");
}

void App::autoPairLoop(std::stop_token stop) {
  Clock& c = svc.clock;
  if (!c.sleepFor(8s, stop)) return;
  int count = 0;
  while (!stop.stop_requested()) {
    bool done = autoPairOnce(count);
    if (!c.sleepFor(6s, stop)) return;
    count = done ? 0 : count + 1;
  }
}

bool App::autoPairOnce(int count) {
  std::string token, code, name;
  int ownPort;
  {
    std::lock_guard lk(mu);
    if (cfg.accountToken.empty() || cfg.peer) return true;
    auto now = svc.clock.now();
    if (pairCode.empty() || pairExpiry - now < 120s) {
      pairCode = newPairCode();
      pairExpiry = now + codeLife;
      pairFails = 0;
    }
    token = cfg.accountToken;
    code = pairCode;
    name = cfg.deviceName;
    ownPort = port;
  }
  const std::string os = pairOS();
  json offer = json::object();
  offer["code"] = code;
  offer["name"] = name;
  offer["os"] = os;
  offer["port"] = ownPort;
  offer["addrs"] = selfInfo().addrs;

  auto ans = svc.net->accountCall("/v1/pair/offer", offer, token);
  if (ans && !(ans->is_object() && ans->value("ok", false) == true)) {
    std::string e = ans->is_object() ? getString(*ans, "error") : std::string();
    ans = std::unexpected(Error(e.empty() ? "the account service refused the offer" : e));
  }
  if (!ans) {
    if (count % 20 == 0) logf("pairing through the account: %s", ans.error().msg.c_str());
    return false;
  }

  std::vector<pairOffer> offers;
  if (auto it = ans->find("offers"); it != ans->end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& o : *it) {
      if (!o.is_object()) return false;
      offers.push_back(o.get<pairOffer>());
    }
  }

  for (const auto& o : offers) {
    if (o.os.empty() || o.os == os || normalizeCode(o.code).size() != pairCodeLen) continue;
    if (os != "windows" && count <= 4) continue;  // the PC side joins; a test copy waits its turn
    for (const auto& a : o.addrs) {
      if (!offerAddress(a)) continue;
      if (o.port < 1 || o.port > 65535) continue;
      std::string hp = joinHostPort(a, static_cast<uint16_t>(o.port));
      auto r = joinPair(o.code, hp);
      if (r) {
        logf("pairing: paired with %s through the account", o.name.c_str());
        return true;
      }
      if (count % 10 == 0)
        logf("pairing through the account: %s at %s: %s", o.name.c_str(), a.c_str(), r.error().msg.c_str());
    }
  }
  return false;
}

}  // namespace kv
