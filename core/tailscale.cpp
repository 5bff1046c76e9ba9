#include "core/tailscale.h"

#include <filesystem>
#include <system_error>

#include "base/net.h"
#include "base/process.h"

namespace kv {

void to_json(json& j, const tsState& s) {
  j = json::object();
  j["installed"] = s.installed;
  j["running"] = s.running;
  j["state"] = s.state;
  j["ip"] = s.ip;
}

bool isTailscaleIP(std::string_view s) {
  auto a = parseIPv4(unmapIPv4(s));
  return a && (*a & 0xFFC00000u) == 0x64400000u;  // 100.64.0.0/10
}

namespace {

bool isFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::vector<std::string> tailscaleIPs(const json& node) {
  std::vector<std::string> out;
  if (!node.is_object()) return out;
  auto it = node.find("TailscaleIPs");
  if (it == node.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string() && isTailscaleIP(v.get<std::string>())) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

std::string tailscaleBin() {
  if (auto p = lookPath("tailscale"); !p.empty()) return p;
  for (const char* p :
       {"C:\\Program Files\\Tailscale\\tailscale.exe", "C:\\Program Files (x86)\\Tailscale\\tailscale.exe"})
    if (isFile(p)) return p;
  return {};
}

bool parseTailscaleStatus(std::string_view out, tsState& s) {
  auto j = parseJSON(out);
  if (!j || !j->is_object()) return false;
  std::string state;
  readString(*j, "BackendState", state);
  std::string ip;
  if (auto self = j->find("Self"); self != j->end()) {
    auto ips = tailscaleIPs(*self);
    if (!ips.empty()) ip = ips.back();
  }
  std::vector<std::string> peers;
  if (auto pm = j->find("Peer"); pm != j->end() && pm->is_object()) {
    for (const auto& [key, node] : pm->items()) {
      bool online = false;
      if (!readBool(node, "Online", online) || !online) continue;
      for (auto& a : tailscaleIPs(node)) peers.push_back(std::move(a));
    }
  }
  s.state = std::move(state);
  s.running = s.state == "Running";
  s.ip = std::move(ip);
  s.peers = std::move(peers);
  return true;
}

tsState tailscaleStatusOf(const std::string& bin) {
  tsState s;
  if (bin.empty()) return s;
  s.installed = true;
  processSpec spec;
  spec.exe = bin;
  spec.args = {"status", "--json"};
  auto r = runProcess(spec, std::chrono::seconds(5));
  if (!r || r->timedOut || r->exitCode != 0) {
    s.state = "Not running";
    return s;
  }
  parseTailscaleStatus(r->out, s);
  return s;
}

tsState tailscaleStatus() { return tailscaleStatusOf(tailscaleBin()); }

}  // namespace kv
