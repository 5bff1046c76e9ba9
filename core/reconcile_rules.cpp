#include <algorithm>
#include <cctype>

#include "base/ascii.h"
#include "core/reconcile.h"
#include "core/tailscale.h"

namespace kv {

void tailscaleLast(std::vector<std::string>& hosts) {
  std::stable_partition(hosts.begin(), hosts.end(), [](const std::string& h) { return !isTailscaleIP(h); });
}

std::string shortErr(std::string_view err) {
  std::string low = asciiLower(err);
  if (low.find("no route to host") != std::string::npos)
    return "no route (macOS Local Network permission may be blocking it)";
  if (low.find("timeout") != std::string::npos || low.find("deadline") != std::string::npos) return "timed out";
  if (low.find("refused") != std::string::npos) return "connection refused (Kelvara is not running)";
  if (low.find("http 401") != std::string::npos) return "pairing key mismatch (pair again)";
  auto at = err.rfind(": ");
  if (at == std::string_view::npos) return std::string(err);
  return std::string(err.substr(at + 2));
}

std::chrono::seconds mappingBackoff(int fails) { return std::chrono::seconds(5) * (1 << std::clamp(fails, 0, 5)); }

std::vector<std::string> hostsWithFirst(const std::string& host, const std::vector<std::string>& others) {
  std::vector<std::string> out{host};
  for (const auto& h : others) {
    if (out.size() >= maxPeerHosts) break;
    if (h != host) out.push_back(h);
  }
  return out;
}

namespace {
bool sameShares(const std::vector<Share>& a, const std::vector<Share>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].path != b[i].path || a[i].label != b[i].label) return false;
  return true;
}
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
  return s;
}
}  // namespace

bool peerDiffers(const Peer& p, const infoResp& info) {
  return !sameShares(p.shares, info.shares) || p.user != info.user || p.name != info.name || p.remote != info.remote ||
         p.vdisplay != info.vdisplay || p.native != info.native || p.audiobridge != info.audiobridge ||
         (!info.macs.empty() && joined(info.macs) != joined(p.macs));
}

void takeFromInfo(Peer& p, const infoResp& info) {
  p.remote = info.remote;
  p.vdisplay = info.vdisplay;
  p.native = info.native;
  p.audiobridge = info.audiobridge;
  if (!info.macs.empty()) p.macs = info.macs;
  p.user = info.user;
  p.name = info.name;
  p.shares = info.shares;
}

std::vector<Mount> ourMounts(const std::vector<Mount>& all, const Peer& p) {
  std::vector<Mount> out;
  for (const auto& m : all) {
    bool host =
        std::any_of(p.hosts.begin(), p.hosts.end(), [&](const std::string& h) { return asciiEqualNoCase(h, m.host); });
    bool share = std::any_of(p.shares.begin(), p.shares.end(),
                             [&](const Share& s) { return asciiEqualNoCase(s.name, m.share); });
    if (host && share) out.push_back(m);
  }
  return out;
}

offlineSteps offlineStepsAt(int n) { return {.dropDead = n > 5, .letSleep = n == 24}; }

std::vector<Mount> localMappings(std::vector<Mount> ours) {
  std::erase_if(ours, [](const Mount& m) { return isTailscaleIP(m.host); });
  std::stable_sort(ours.begin(), ours.end(), [](const Mount& a, const Mount& b) { return a.target < b.target; });
  return ours;
}

std::vector<Mount> notOffered(const std::vector<Mount>& ours, const std::vector<Share>& offered) {
  std::vector<Mount> out;
  for (const auto& m : ours)
    if (std::none_of(offered.begin(), offered.end(), [&](const Share& s) { return asciiEqualNoCase(s.name, m.share); }))
      out.push_back(m);
  return out;
}

mountCreds chooseCreds(const std::string& loginUser, const std::string& macUser, const std::string& secret,
                       const std::optional<sharedCred>& sealed) {
  if (sealed) return {sealed->user, sealed->password};
  return {loginUser.empty() ? macUser : loginUser, secret};
}

std::optional<std::string> mountBlocked(bool autoMount, const std::string& pass, bool latched) {
  if (!autoMount) return std::string();
  if (pass.empty()) return std::string("No password entered");
  if (latched) return std::string("User name or password was not accepted");
  return std::nullopt;
}

std::vector<shareStep> planShares(const std::vector<Share>& offered, const std::vector<Mount>& ours,
                                  const std::string& conn, bool backoff) {
  std::vector<shareStep> out;
  for (const auto& share : offered) {
    shareStep step{.share = share};
    auto m =
        std::find_if(ours.begin(), ours.end(), [&](const Mount& x) { return asciiEqualNoCase(x.share, share.name); });
    if (m != ours.end() && asciiEqualNoCase(m->host, conn)) {
      step.mapped = true;
    } else {
      if (m != ours.end()) step.old = *m;
      step.wait = backoff;
    }
    out.push_back(std::move(step));
  }
  return out;
}

}  // namespace kv
