// Pairing: the code one side shows and the other types, the keys derived
// from it, and the offers exchanged through the account service.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kv {

inline constexpr std::string_view pairAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr size_t pairCodeLen = 8;

// A fresh code, every character uniform over the alphabet.
std::string newPairCode();
// The typed code in upper case with everything but A-Z and 0-9 removed.
std::string normalizeCode(std::string_view typed);
// The key that signs the pairing request and its answer.
std::string codeKey(std::string_view code);
// The pair key both sides derive: the responder's id first.
std::string pairKeyFor(std::string_view code, std::string_view responderId, std::string_view joinerId);
// "windows", or TESMORA_TEST_OS in a test copy (TESMORA_HOME set too).
std::string pairOS();

// One address to try when joining.
struct cand {
  std::string host;
  int port = 0;
};
// A typed address as a candidate: host and port, the host with our own
// port when the port is not a number, or the whole text as the host.
cand parseJoinAddress(std::string_view address, int ownPort);

// One offer of another computer of the same account.
struct pairOffer {
  std::string device;              // "device"
  std::string code;                // "code"
  std::string name;                // "name"
  std::string os;                  // "os"
  int port = 0;                    // "port"
  std::vector<std::string> addrs;  // "addrs"
};
void from_json(const json& j, pairOffer& o);

}  // namespace kv
