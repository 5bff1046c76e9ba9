// The decisions of the reconcile loop that need no state: address order,
// failure wording, the mapping back-off and how the peer record follows the
// Mac's self-description.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/wire.h"

namespace kv {

inline constexpr size_t maxPeerHosts = 8;

// Addresses inside 100.64.0.0/10 after all others, each group in its order.
void tailscaleLast(std::vector<std::string>& hosts);

// A probe failure in a few words for the panel.
std::string shortErr(std::string_view err);

// The wait after the fails-th mapping failure in a row: 5 s x 2^min(fails, 5).
std::chrono::seconds mappingBackoff(int fails);

// host first, then the others without it, at most 8.
std::vector<std::string> hostsWithFirst(const std::string& host, const std::vector<std::string>& others);

// Whether the stored peer differs from the Mac's answer in what the loop
// keeps in step (shares, user, name, capability flags, hardware addresses
// when the answer lists any), and the copy that brings it in step. The id,
// system, port and hosts never come from the answer.
bool peerDiffers(const Peer& p, const infoResp& info);
void takeFromInfo(Peer& p, const infoResp& info);

// ASCII case-insensitive equality (host and share names).
bool sameFold(std::string_view a, std::string_view b);

// The mappings that belong to the peer: host among its stored hosts and
// share among its stored shares.
std::vector<Mount> ourMounts(const std::vector<Mount>& all, const Peer& p);

}  // namespace kv
