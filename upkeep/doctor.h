// The connection doctor: a short list of checks (memory for video, pairing,
// connection, disks, waking) the control panel shows, and the fix each
// proposes. It keeps no state: every run measures again.
#pragma once

#include <functional>
#include <memory>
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
class doctorHelpers {
 public:
  virtual ~doctorHelpers() = default;
  virtual memoryVerdict memoryHealth() = 0;
  // The page-file fix, waited for (approval included).
  virtual result<void> fixVirtualMemory() = 0;
  // Sends the wake-up packets to these hardware addresses.
  virtual result<void> wakePeer(const std::vector<std::string>& macs) = 0;
  // The apps shown in window mode, as the panel keeps them ("a,b").
  virtual std::string appSet() = 0;
  // Shows one app on the Mac; returns at once.
  virtual void remoteApp(const std::string& name) = 0;
};

// No helpers: memory is not measured, its fix is "not available on this
// system", no wake-up goes out and no windows are reopened.
class doctorHelpersNotBuilt final : public doctorHelpers {
 public:
  memoryVerdict memoryHealth() override { return memoryVerdictFor(std::nullopt, false); }
  result<void> fixVirtualMemory() override { return fail("not available on this system"); }
  result<void> wakePeer(const std::vector<std::string>&) override { return fail("Couldn’t send the wake packet"); }
  std::string appSet() override { return ""; }
  void remoteApp(const std::string&) override {}
};

namespace doctorTexts {
inline constexpr const char* unknownAction = "unknown action";
inline constexpr const char* openTerminal = "Open the terminal from the Mac";
}  // namespace doctorTexts

// The longest a request may take and still count as a good connection.
inline constexpr long long doctorSlowMs = 150;

class doctor {
 public:
  doctor(App& app, std::shared_ptr<doctorHelpers> helpers);
  // The checks, in their order; the list stops early without a paired
  // computer or a connection.
  std::vector<doctorCheck> runDoctor();
  // Carries out the fix of that key; its message.
  result<std::string> doctorFix(const std::string& key);

 private:
  doctorCheck connectionRow(const std::string& mode, const std::string& peerName, bool hasMac);
  App& app_;
  std::shared_ptr<doctorHelpers> h_;
};

}  // namespace kv
