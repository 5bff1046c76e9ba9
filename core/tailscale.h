// The Tailscale status as the command-line tool reports it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kv {

struct tsState {
  bool installed = false;          // "installed": the tool was found
  bool running = false;            // "running": its back-end state is "Running"
  std::string state;               // "state": the back-end state; "Not running" when the tool failed
  std::string ip;                  // "ip": this PC's Tailscale IPv4 address
  std::vector<std::string> peers;  // Tailscale IPv4 addresses of the online peers; never serialised
  bool operator==(const tsState&) const = default;
};

// The panel's form: installed, running, state, ip.
void to_json(json& j, const tsState& s);

// Whether the text is an IPv4 address inside 100.64.0.0/10.
bool isTailscaleIP(std::string_view s);

// The tool's path: "tailscale" on the search path, else the usual install
// folders; empty when not found.
std::string tailscaleBin();

// Reads "tailscale status --json" (hidden, killed after 5 s).
tsState tailscaleStatus();
// The same with a given tool path (empty: not installed).
tsState tailscaleStatusOf(const std::string& bin);

// Fills state, running, ip and peers from the tool's JSON output; false when
// it is not the expected JSON object (s is then left as it was).
bool parseTailscaleStatus(std::string_view out, tsState& s);

}  // namespace kv
