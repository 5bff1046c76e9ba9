// The connection doctor: a short list of checks (memory for video, pairing,
// connection, disks, waking) the control panel shows, and the fix each
// proposes. It keeps no state: every run measures again.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "upkeep/memory.h"

namespace kv {

class App;

struct doctorCheck {
  std::string name;
  bool ok = false;
  std::string detail;
  std::string fix;  // "pair", "agent", "reconnect", "remount", "wake", "memory" or empty
  bool operator==(const doctorCheck&) const = default;
};
// [{"name", "ok", "detail", "fix" when not empty}, ...]
json doctorJSON(const std::vector<doctorCheck>& checks);

// What the doctor is handed: the memory verdict and its fix, and the
// control panel's wake-up and app reopening (agent/ wires them).
struct doctorNeeds {
  std::function<memoryVerdict()> memoryHealth = [] { return kv::memoryHealth(); };
  // The page-file fix, waited for (approval included).
  std::function<result<void>()> fixVirtualMemory;
  // Sends the wake-up packets to these hardware addresses.
  std::function<result<void>(const std::vector<std::string>& macs)> wakePeer;
  // The apps shown in window mode, as the panel keeps them ("a,b").
  std::function<std::string()> appSet;
  // Shows one app on the Mac; returns at once.
  std::function<void(const std::string& name)> remoteApp;
};

namespace doctorTexts {
inline constexpr const char* unknownAction = "unknown action";
inline constexpr const char* openTerminal = "Open the terminal from the Mac";
}  // namespace doctorTexts

// The longest a request may take and still count as a good connection.
inline constexpr long long doctorSlowMs = 150;

class doctor {
 public:
  doctor(App& app, doctorNeeds n);
  // The checks, in their order; the list stops early without a paired
  // computer or a connection.
  std::vector<doctorCheck> runDoctor();
  // Carries out the fix of that key; its message.
  result<std::string> doctorFix(const std::string& key);

 private:
  doctorCheck connectionRow(const std::string& mode, const std::string& peerName, bool hasMac);
  App& app_;
  doctorNeeds n_;
};

}  // namespace kv
