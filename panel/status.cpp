#include "panel/status.h"

#include <chrono>

#include "base/log.h"
#include "core/app.h"

namespace kv {
namespace {

// A list that holds nothing is written as null; the page reads it as empty.
template <class T>
json listOrNull(const std::vector<T>& v) {
  if (v.empty()) return nullptr;
  json out = json::array();
  for (auto& x : v) out.push_back(x);
  return out;
}

}  // namespace

std::string showPairCode(const std::string& code) {
  if (code.size() <= 4) return code + "-";
  return code.substr(0, 4) + "-" + code.substr(4);
}

json setupRunState(setupJobState& s, panelUpkeep& upkeep) {
  std::lock_guard lk(s.mu);
  const setupJob& j = s.job;
  if (!j.running && !j.done) return nullptr;
  json r = json::object();
  r["running"] = j.running;
  // The elevated script writes its progress file first, so the file means
  // the approval was given; it says nothing once the job is over.
  r["approved"] = j.running && upkeep.setupApproved();
  r["done"] = j.done;
  putOmitEmpty(r, "step", upkeep.setupStep());
  r["stepN"] = upkeep.setupStepCount();
  r["stepOf"] = 9;
  putOmitEmpty(r, "err", j.err);
  putOmitEmpty(r, "msg", j.msg);
  return r;
}

json uiStatus(App& app, const panelNeighbours& nb, setupJobState& job) {
  // Outside every lock: these may run a command or read the registry.
  std::vector<Share> shares = app.localSharesCached();
  std::vector<std::string> addrs = nb.host->lanAddrs();
  bool autostart = nb.upkeep->autostart();
  std::string user = nb.host->currentUser();

  json setupRun = setupRunState(job, *nb.upkeep);
  std::string peeked = nb.upkeep->peekedUpdate();
  std::string announced = nb.upkeep->availableUpdate();

  json device, setup, tailscale, mounts, seen;
  bool paired = false, hasPassword = false, needPassword = false, oneWay = false, autoCred = false;
  bool autoMount = false, pauseWhileGaming = false, audioBridge = false;
  std::string peerName, peerOS, loginUser, mode, addr, probeErr, pairCode, accountEmail;
  long long pairSecs = 0;
  int peerPort = 0;
  bool firstSetup = false;
  {
    const appSnapshot now = app.snapshot();
    const Config& c = now.cfg;
    accountEmail = c.accountEmail;
    device = json::object();
    device["name"] = c.deviceName;
    device["os"] = "windows";
    device["user"] = user;
    device["addrs"] = listOrNull(addrs);
    setup = json::object();
    setup["shares"] = listOrNull(shares);
    setup["msg"] = now.setupMsg;
    setup["hint"] = "";
    tailscale = now.ts;
    paired = c.peer.has_value();
    if (paired) {
      peerName = c.peer->name;
      peerOS = c.peer->os;
      audioBridge = c.peer->audiobridge;
      loginUser = c.loginUser.empty() ? c.peer->user : c.loginUser;
    }
    hasPassword = now.hasSecret;
    needPassword = now.authFailed;
    mode = now.mode;
    addr = now.addr;
    probeErr = now.probeErr;
    oneWay = now.oneWay;
    autoCred = now.autoCred;
    autoMount = c.autoMount;
    pauseWhileGaming = c.pauseWhileGaming;
    mounts = listOrNull(now.mounts);
    peerPort = now.port;
    firstSetup = now.firstSetup;

    const steadyTime at = app.clock().now();
    if (!now.pairCode.empty() && at < now.pairExpiry) {
      pairCode = showPairCode(now.pairCode);
      pairSecs = std::chrono::duration_cast<std::chrono::seconds>(now.pairExpiry - at).count();
    }
    std::vector<std::string> names;
    for (auto& [id, dev] : now.seen) {
      if (at - dev.at >= std::chrono::seconds(30)) continue;
      if (paired && id == c.peer->id) continue;
      names.push_back(dev.name);
    }
    seen = listOrNull(names);
  }
  bool gameActive = nb.apps->gameModeActive();
  std::string gameReason = nb.apps->gameModeReason();
  json remote = nb.remote->remoteState();

  std::string macInstall;
  if (!addrs.empty() && !nb.host->macZipPath("arm64").empty())
    macInstall = kv::sprintf("curl -fsSL http://%s:%d/install.sh | bash", addrs.front().c_str(), peerPort);

  json s = json::object();
  if (!setupRun.is_null()) s["setupRun"] = setupRun;
  putOmitEmpty(s, "updateAvailable", peeked);
  putOmitEmpty(s, "firstSetup", firstSetup);
  s["version"] = programVersion;
  putOmitEmpty(s, "updateAvail", announced);
  s["device"] = device;
  s["setup"] = setup;
  s["tailscale"] = tailscale;
  s["paired"] = paired;
  // Which of Sign in and Sign out applies.
  putOmitEmpty(s, "account", accountEmail);
  s["peerName"] = peerName;
  s["peerOS"] = peerOS;
  s["loginUser"] = loginUser;
  s["hasPassword"] = hasPassword;
  s["needPassword"] = needPassword;
  s["mode"] = mode;
  s["addr"] = addr;
  s["probeErr"] = probeErr;
  s["oneWay"] = oneWay;
  s["autoCred"] = autoCred;
  s["remote"] = remote;
  s["autoMount"] = autoMount;
  s["mounts"] = mounts;
  s["pairCode"] = pairCode;
  s["pairSecs"] = pairSecs;
  s["autostart"] = autostart;
  s["pauseWhileGaming"] = pauseWhileGaming;
  s["gameModeActive"] = gameActive;
  putOmitEmpty(s, "gameModeReason", gameReason);
  putOmitEmpty(s, "peerAudioBridge", audioBridge);
  s["macInstall"] = macInstall;
  s["seen"] = seen;
  s["build"] = startStamp();
  return s;
}

}  // namespace kv
