#include "upkeep/doctor.h"

#include <chrono>
#include <cstdio>

#include "core/app.h"
#include "core/peerapi.h"

namespace kv {

namespace {

std::string shownName(const std::string& name) { return name.empty() ? "Other computer" : name; }

std::string formatted(const char* fmt, long long n) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, n);
  return buf;
}

std::vector<std::string> splitNames(const std::string& set) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= set.size()) {
    size_t end = set.find(',', start);
    if (end == std::string::npos) end = set.size();
    if (end > start) out.push_back(set.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

json doctorJSON(const std::vector<doctorCheck>& checks) {
  json list = json::array();
  for (const auto& c : checks) {
    json j = json::object();
    j["name"] = c.name;
    j["ok"] = c.ok;
    j["detail"] = c.detail;
    if (!c.fix.empty()) j["fix"] = c.fix;
    list.push_back(std::move(j));
  }
  return list;
}

doctor::doctor(App& app, std::shared_ptr<doctorHelpers> helpers) : app_(app), h_(std::move(helpers)) {}

std::vector<doctorCheck> doctor::runDoctor() {
  const appSnapshot s = app_.snapshot();
  const bool paired = s.cfg.peer.has_value();
  const std::string peerName = paired ? s.cfg.peer->name : std::string();
  const bool hasMac = paired && !s.cfg.peer->macs.empty();

  std::vector<doctorCheck> rows;
  memoryVerdict m = h_->memoryHealth();
  rows.push_back({"Memory for video", m.ok, m.detail, m.fix});

  if (!paired) {
    rows.push_back({"Pairing", false, "Not paired yet", "pair"});
    return rows;
  }
  rows.push_back({"Pairing", true, "Paired with " + shownName(peerName), ""});

  rows.push_back(connectionRow(s.mode, peerName, hasMac));
  if (s.mode.empty() || s.mode == "offline") return rows;

  if (s.cfg.autoMount) {
    long long broken = 0;
    for (const auto& st : s.mounts)
      if (!st.mounted) ++broken;
    if (broken == 0)
      rows.push_back({"Disks", true, formatted("%lld disks connected", static_cast<long long>(s.mounts.size())), ""});
    else
      rows.push_back({"Disks", false, formatted("%lld disks couldn’t connect", broken), "remount"});
  }

  if (hasMac)
    rows.push_back({"Wake remotely", true, "Can be woken over the network (Wake-on-LAN)", ""});
  else
    rows.push_back(
        {"Wake remotely", false, "Network adapter address unknown. It’s learned after the first connection", ""});
  return rows;
}

doctorCheck doctor::connectionRow(const std::string& mode, const std::string& peerName, bool hasMac) {
  if (mode.empty() || mode == "offline")
    return {"Connection", false,
            shownName(peerName) + " isn’t responding. It may be off, asleep or on another network.",
            hasMac ? "wake" : "reconnect"};
  // Queued when the Mac cannot be reached directly (it then has it with its
  // next poll), but only an answer now counts as responding.
  Clock& clock = app_.clock();
  const steadyTime start = clock.now();
  auto r = app_.peerSend("gameCurrent", json::object());
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  if (!r) return {"Connection", false, "Visible on the network, but Kelvara isn’t responding", "agent"};
  if (ms > doctorSlowMs) return {"Connection", false, formatted("Slow: %lld ms. Wi-Fi may be weak.", ms), "reconnect"};
  const std::string over = mode == "tailscale" ? "Tailscale (remote)" : "the local network";
  return {"Connection", true, "Over " + over + formatted(", %lld ms", ms), ""};
}

result<std::string> doctor::doctorFix(const std::string& key) {
  if (key == "wake") {
    std::vector<std::string> macs;
    if (auto peer = app_.snapshot().cfg.peer) macs = peer->macs;
    if (auto r = h_->wakePeer(macs); !r) return fail(r.error());
    app_.wake();
    return std::string("Wake signal sent");
  }
  if (key == "agent" || key == "restart") {
    auto r = app_.peerSend("power", json{{"action", key}});
    if (!r && !isQueued(r.error())) return fail(r.error());
    return std::string(key == "agent" ? "Restarting Kelvara on the PC (a few seconds)"
                                      : "The PC will restart in 5 seconds");
  }
  if (key == "memory") {
    if (auto r = h_->fixVirtualMemory(); !r) return fail(r.error());
    return std::string(memoryTexts::fixed);
  }
  if (key == "remount") {
    // Saved, as the panel's own switch saves it, so it holds after a restart.
    if (auto r = app_.setAutoMount(true); !r) return fail(r.error());
    app_.wake();
    return std::string("Reconnecting disks");
  }
  if (key == "reconnect") {
    app_.retryNow();
    app_.wake();
    return std::string("Retrying the connection");
  }
  if (key == "windows") {
    const std::string set = h_->appSet();
    App& app = app_;
    app_.messageTasks().spawn([&app, set, h = h_] {
      app.clock().sleepFor(std::chrono::seconds(1));
      for (const auto& name : splitNames(set)) h->remoteApp(name);
    });
    return std::string("Reopening windows");
  }
  if (key == "terminal") return fail(doctorTexts::openTerminal);
  // "keys" too: this PC has no keyboard helper to start.
  return fail(doctorTexts::unknownAction);
}

}  // namespace kv
