// The decisions of the reconcile loop that need no state: address order,
// failure wording, the mapping back-off and how the peer record follows the
// Mac's self-description.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/sign.h"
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

// The mappings that belong to the peer: host among its stored hosts and
// share among its stored shares.
std::vector<Mount> ourMounts(const std::vector<Mount>& all, const Peer& p);

// ---- One pass's decisions, over copies taken under the lock; the pass
// makes the drive calls they name afterwards.

// With the Mac unreachable for the n-th pass in a row: whether mappings
// whose host is gone are removed, and whether keep-awake is withdrawn
// (once, on the 24th).
struct offlineSteps {
  bool dropDead = false;
  bool letSleep = false;
};
offlineSteps offlineStepsAt(int n);

// The peer's mappings from addresses outside Tailscale, in drive order: a
// live one beats a Tailscale answer.
std::vector<Mount> localMappings(std::vector<Mount> ours);

// The peer's mappings of shares the Mac no longer offers.
std::vector<Mount> notOffered(const std::vector<Mount>& ours, const std::vector<Share>& offered);

// Who the shares are mapped as: the stored login user (else the Mac's own)
// and the stored password, unless the Mac sent credentials sealed with the
// pair key.
struct mountCreds {
  std::string user{}, pass{};
};
mountCreds chooseCreds(const std::string& loginUser, const std::string& macUser, const std::string& secret,
                       const std::optional<sharedCred>& sealed);

// Why nothing is mapped this pass: "" with mapping turned off, else the
// reason the panel shows; nothing when mapping goes ahead. latched: these
// very credentials were refused before.
std::optional<std::string> mountBlocked(bool autoMount, const std::string& pass, bool latched);

// What becomes of one offered share, in the Mac's order.
struct shareStep {
  Share share{};
  bool mapped = false;         // already mapped from conn: left alone
  std::optional<Mount> old{};  // mapped from another address: removed first
  bool wait = false;           // in the back-off: not mapped this pass
  bool operator==(const shareStep&) const = default;
};
std::vector<shareStep> planShares(const std::vector<Share>& offered, const std::vector<Mount>& ours,
                                  const std::string& conn, bool backoff);

}  // namespace kv
