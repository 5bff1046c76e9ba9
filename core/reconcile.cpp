// One pass of the main loop: find the paired Mac, keep its record in step and
// map its shares. Everything slow (probes, port checks, drive work) runs on
// copies taken under mu, with the lock released.
#include "core/reconcile.h"

#include <algorithm>
#include <map>
#include <thread>

#include "base/ascii.h"
#include "base/log.h"
#include "core/app.h"
#include "core/sign.h"

namespace kv {

using namespace std::chrono_literals;

namespace {

bool isZero(steadyTime t) { return t == steadyTime{}; }

constexpr int smbPort = 445;

}  // namespace

void App::loop(std::stop_token stop) {
  Clock& c = svc.clock;
  auto next = c.now() + 5s;
  while (!stop.stop_requested()) {
    refreshTS();
    reconcile();
    kick.waitUntil(stop, next, c);
    auto now = c.now();
    if (now >= next) {
      next += 5s;
      if (next <= now) next = now + 5s;
    }
  }
}

void App::refreshTS() {
  auto now = svc.clock.now();
  {
    std::lock_guard lk(mu);
    if (!isZero(tsAt) && now - tsAt <= 15s) return;
  }
  tsState s = svc.net->tailscale();
  std::lock_guard lk(mu);
  ts = std::move(s);
  tsAt = svc.clock.now();
}

std::vector<std::string> App::candidates() const {
  std::vector<std::string> out;
  if (!cfg.peer) return out;
  const Peer& p = *cfg.peer;
  if (auto it = seen.find(p.id); it != seen.end()) {
    if (svc.clock.now() - it->second.at < 20s && !it->second.host.empty()) out.push_back(it->second.host);
  }
  for (const auto& h : p.hosts)
    if (!h.empty() && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  for (const auto& h : tsHints)
    if (!h.empty() && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  tailscaleLast(out);
  return out;
}

std::optional<App::probeHit> App::probe() {
  Peer peer;
  std::vector<std::string> cands;
  std::vector<macSend> to;
  {
    std::lock_guard lk(mu);
    if (!cfg.peer) return std::nullopt;
    peer = *cfg.peer;
    cands = candidates();
    for (const auto& c : cands) to.push_back(*toMacLocked(c));
  }
  if (cands.empty()) {
    setProbeErr("No known address");
    return std::nullopt;
  }
  const std::string body = encodeInfo(selfInfo());

  // Every candidate at once; the pass waits for the slowest.
  struct outcome {
    std::optional<infoResp> info;
    std::string err;
    bool asMac = false;  // answered as the Mac and has proven itself
  };
  std::vector<outcome> res(cands.size());
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(cands.size());
    for (size_t i = 0; i < cands.size(); ++i) {
      tasks.emplace_back([&, i] {
        auto r = svc.net->fetchInfo(to[i], body);
        if (!r) {
          res[i].err = cands[i] + ": " + shortErr(r.error().msg);
          return;
        }
        if (r->id != peer.id) {
          res[i].err = cands[i] + ": a different device answered";
          return;
        }
        // The Mac signed what it queued, so it runs whoever relays it.
        if (!r->msgs.empty()) processMsgs(r->msgs);
        // The answer is not signed and the Mac's id is no secret: an
        // address, known or new, counts once it has proven itself and for
        // as long as it keeps answering.
        if (provenAddress(cands[i]) || proveAddress(to[i])) {
          res[i].asMac = true;
          res[i].info = std::move(*r);
        } else {
          res[i].err = cands[i] + ": not proven to be the paired Mac";
        }
      });
    }
  }
  for (size_t i = 0; i < cands.size(); ++i) noteProven(cands[i], res[i].asMac);
  // The first in list order wins, whichever answered first.
  for (size_t i = 0; i < cands.size(); ++i) {
    if (res[i].info) {
      setProbeErr("");
      return probeHit{cands[i], std::move(*res[i].info)};
    }
  }
  std::string all;
  for (const auto& o : res) all += (all.empty() ? "" : " · ") + o.err;
  setProbeErr(all);
  return std::nullopt;
}

void App::setProbeErr(const std::string& text) {
  bool changed;
  {
    std::lock_guard lk(mu);
    changed = probeErr != text;
    probeErr = text;
  }
  if (changed && !text.empty()) logf("probe failed: %s", text.c_str());
}

void App::scanTailscale() {
  std::optional<Peer> peer;
  tsState t;
  bool due = false;
  {
    std::lock_guard lk(mu);
    peer = cfg.peer;
    t = ts;
    auto now = svc.clock.now();
    if (isZero(lastTSScan) || now - lastTSScan >= 30s) {
      lastTSScan = now;
      due = true;
    }
  }
  if (!peer || !t.running || !due) return;
  std::vector<std::string> found(t.peers.size());
  {
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < t.peers.size(); ++i) {
      tasks.emplace_back([this, i, &t, &peer, &found] {
        auto h = svc.net->fetchHello(t.peers[i], peer->port);
        if (h && h->id == peer->id) found[i] = t.peers[i];
      });
    }
  }
  // The greeting is not signed: these are only addresses to probe.
  std::erase(found, std::string());
  std::lock_guard lk(mu);
  tsHints = std::move(found);
}

std::optional<App::probeHit> App::pushedState(const Peer& peer) {
  std::lock_guard lk(mu);
  if (!pushed || pushed->id != peer.id || svc.clock.now() - pushedAt > 20s) return std::nullopt;
  return probeHit{pushedHost, *pushed};
}

std::vector<MountState> App::describe(const Peer& peer, const std::string& err) {
  auto ours = ourMounts(svc.drv->listMounts(), peer);
  std::vector<MountState> out;
  for (const auto& s : peer.shares) {
    MountState st{s.name, s.label, "", false, ""};
    for (const auto& m : ours)
      if (asciiEqualNoCase(m.share, s.name)) {
        st.mounted = true;
        st.target = m.target;
      }
    if (!st.mounted) st.err = err;
    out.push_back(std::move(st));
  }
  return out;
}

void App::addHost(const std::string& host) {
  // The fast-link bridge reaches us from 127.0.0.1; that is never the Mac's address.
  if (host.empty() || host == "127.0.0.1") return;
  auto saved = changeAndSave([&host](App& a) {
    if (!a.cfg.peer) return false;
    auto& hosts = a.cfg.peer->hosts;
    if (!hosts.empty() && hosts.front() == host) return false;
    hosts = hostsWithFirst(host, hosts);
    return true;
  });
  if (!saved) logf("save settings: %s", saved.error().msg.c_str());
}

bool App::isMacAddress(const std::string& ip) {
  std::lock_guard lk(mu);
  if (!cfg.peer) return false;
  auto& hosts = cfg.peer->hosts;
  return std::find(hosts.begin(), hosts.end(), ip) != hosts.end();
}

void App::unmountAll(bool force) {
  std::optional<Peer> peer;
  {
    std::lock_guard lk(mu);
    peer = cfg.peer;
  }
  if (peer) unmountPeer(*peer, force);
}

void App::setState(const std::string& newMode, const std::string& newAddr, std::vector<MountState> states) {
  bool flipped;
  {
    std::lock_guard lk(mu);
    flipped = (mode == "offline") != (newMode == "offline");
    mode = newMode;
    addr = newAddr;
    mounts = std::move(states);
  }
  if (flipped) kickHeartbeat();
}

std::vector<Share> App::localSharesCached() {
  uint64_t gen;
  std::vector<Share> stored;
  {
    std::lock_guard lk(mu);
    if (!isZero(sharesCacheAt) && svc.clock.now() - sharesCacheAt < 10s) return sharesCache;
    gen = sharesGen;
    stored = cfg.shares;
  }
  auto s = svc.drv->localShares(stored);
  std::lock_guard lk(mu);
  // A drop while we read means the system changed under us: keep the cache empty.
  if (sharesGen == gen) {
    sharesCache = s;
    sharesCacheAt = svc.clock.now();
  }
  return s;
}

void App::dropSharesCache() {
  std::lock_guard lk(mu);
  sharesCache.clear();
  sharesCacheAt = {};
  ++sharesGen;
  facts.reset();
  factsTick.kick();
}

void App::reconcile() {
  std::optional<Peer> peer;
  {
    std::lock_guard lk(mu);
    peer = cfg.peer;
  }
  if (!peer) {
    setState("offline", "", {});
    return;
  }

  auto hit = probe();
  if (!hit) {
    scanTailscale();
    hit = probe();
  }
  bool oneway = false;
  if (!hit) {
    hit = pushedState(*peer);
    oneway = hit.has_value();
  }
  {
    std::lock_guard lk(mu);
    oneWay = oneway;
  }

  if (!hit) {
    // Unreachable.
    int n;
    {
      std::lock_guard lk(mu);
      n = ++offline;
    }
    const offlineSteps steps = offlineStepsAt(n);
    if (steps.dropDead) {
      for (const auto& m : ourMounts(svc.drv->listMounts(), *peer))
        if (!svc.net->tcpOpen(m.host, smbPort, 2s)) (void)svc.drv->unmountShare(m.host, m.share, m.target, true);
    }
    if (steps.letSleep) svc.net->keepAwake(false);
    // Lost: found again, every address proves itself again.
    forgetProofs();
    setState("offline", "", describe(*peer, "Can’t reach the other computer"));
    return;
  }

  const infoResp& info = hit->info;
  svc.net->keepAwake(true);

  // A drive still mapped from a local address beats a Tailscale answer,
  // when that address has proven itself: an open port 445 on a former
  // address of the Mac says nothing about who holds it now.
  std::string conn = hit->addr;
  if (isTailscaleIP(conn)) {
    for (const auto& m : localMappings(ourMounts(svc.drv->listMounts(), *peer))) {
      if (provenAddress(m.host) && svc.net->tcpOpen(m.host, smbPort, 1500ms)) {
        conn = m.host;
        break;
      }
    }
  }
  addHost(conn);

  // Shares the Mac no longer offers lose their drives.
  if (auto all = svc.drv->listMounts(); !all.empty()) {
    for (const auto& m : notOffered(ourMounts(all, *peer), info.shares))
      (void)svc.drv->unmountShare(m.host, m.share, m.target, true);
  }

  std::string secretCopy, loginUser, key, ownUser, ownPass;
  bool autoMount, backoff;
  auto saved = changeAndSave([&info](App& a) {
    a.offline = 0;
    if (!a.cfg.peer || !peerDiffers(*a.cfg.peer, info)) return false;
    takeFromInfo(*a.cfg.peer, info);
    return true;
  });
  if (!saved) logf("save settings: %s", saved.error().msg.c_str());
  {
    std::lock_guard lk(mu);
    if (cfg.peer) peer = cfg.peer;
    secretCopy = secret;
    loginUser = cfg.loginUser;
    key = cfg.pairKey;
    autoMount = cfg.autoMount;
    backoff = svc.clock.now() < retryAfter;
    ownUser = shareUser;
    ownPass = sharePass;
  }

  auto sealed = decryptCred(key, info.cred);
  // The answer is not signed: the PC's own sharing account, handed back,
  // is never what it maps with.
  if (sealed && sealed->user == ownUser && sealed->password == ownPass) sealed.reset();
  const mountCreds creds = chooseCreds(loginUser, info.user, secretCopy, sealed);
  const std::string &user = creds.user, &pass = creds.pass;
  const std::string tried = user + std::string(1, '\0') + pass;
  bool latched;
  {
    std::lock_guard lk(mu);
    autoCred = sealed.has_value();
    latched = authFailed && failedWith == tried;
  }

  const std::string newMode = isTailscaleIP(conn) ? "tailscale" : "lan";
  if (auto why = mountBlocked(autoMount, pass, latched)) return setState(newMode, conn, describe(*peer, *why));

  std::map<std::string, std::string> errs;
  bool portTested = false, portOpen = false;
  for (const auto& step : planShares(info.shares, ourMounts(svc.drv->listMounts(), *peer), conn, backoff)) {
    const Share& share = step.share;
    if (step.mapped) continue;
    if (const auto& m = step.old) {
      // A live old connection is removed gently; a dead one by force.
      bool gentle = oneway || svc.net->tcpOpen(m->host, smbPort, 1500ms);
      if (!svc.drv->unmountShare(m->host, m->share, m->target, !gentle)) {
        errs[share.name] = "Old connection still in use, waiting to switch";
        continue;
      }
    }
    if (step.wait) {
      errs[share.name] = "Waiting to retry";
      continue;
    }
    if (!portTested) {
      portOpen = oneway || svc.net->tcpOpen(conn, smbPort, 2500ms);
      portTested = true;
    }
    if (!portOpen) {
      errs[share.name] = "File sharing port (445) is closed. Sharing may not be set up on the other computer";
      continue;
    }
    std::string remembered;
    {
      std::lock_guard lk(mu);
      if (auto it = cfg.letters.find(share.name); it != cfg.letters.end()) remembered = it->second;
    }
    auto r = svc.drv->mountShare(conn, share.name, user, pass, peer->name + " - " + share.label, remembered);
    if (!r) {
      logf("mount %s from %s: %s", share.name.c_str(), conn.c_str(), r.error().msg.c_str());
      errs[share.name] = r.error().msg;
      std::lock_guard lk(mu);
      if (isAuthErr(r.error())) {
        authFailed = true;
        failedWith = tried;
      } else {
        ++fails;
        retryAfter = svc.clock.now() + mappingBackoff(fails);
      }
      break;  // the remaining shares wait for the next pass
    }
    auto saved = changeAndSave([&](App& a) {
      a.fails = 0;
      if (r->size() != 2 || *r == remembered) return false;
      a.cfg.letters[share.name] = *r;
      return true;
    });
    if (!saved) logf("save settings: %s", saved.error().msg.c_str());
  }

  auto states = describe(*peer, "");
  for (auto& st : states)
    if (!st.mounted)
      if (auto it = errs.find(st.share); it != errs.end()) st.err = it->second;
  setState(newMode, conn, std::move(states));
}

}  // namespace kv
