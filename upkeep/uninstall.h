// Removing the program: the one elevated removal first (the only step
// Windows can refuse, so a refusal changes nothing), then the drives, the
// saved password, the sign-out, start with Windows, the display, the
// cleanup runner, the entry and shortcut, the stop marker and the exit.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kv {

inline constexpr const char* removedText = "Kelvara has been removed from this computer.";

// The App as the removal changes it.
class uninstallHost {
 public:
  virtual ~uninstallHost() = default;
  virtual void unmountAll(bool force) = 0;
  virtual std::string accountToken() = 0;
  // Signs the token out at the account service; the answer is not needed.
  virtual void signOut(const std::string& token) = 0;
};

// The SYSTEM part as the removal sees it.
class systemPart {
 public:
  virtual ~systemPart() = default;
  virtual bool installed() = 0;
  virtual result<std::string> disableAdminInput() = 0;
};

class systemPartNotBuilt final : public systemPart {
 public:
  bool installed() override { return false; }
  result<std::string> disableAdminInput() override { return fail("not available on this system"); }
};

struct uninstallNeeds {
  // Runs op with an elevation batch open, then what it collected behind one
  // approval.
  std::function<result<void>(const std::function<void()>& op)> elevatedTogether;
  std::function<bool()> sharesWereSetUp;
  // Whether the sharing account or firewall group is still on the system,
  // looked at when the elevated removal stopped part-way.
  std::function<bool()> sharingLeftOnSystem;
  // Collected into the batch; what it clears after the run (the stored
  // account) happens when the batch has run, so what it changes must live
  // until uninstallAll returns.
  std::function<result<std::string>()> runUnsetup;
  std::shared_ptr<systemPart> system = std::make_shared<systemPartNotBuilt>();
  std::function<result<void>()> deleteSecret;
  std::function<result<void>(bool on)> setAutostart;
  std::function<void()> restoreDisplay;
  // Prepares, checks and starts the cleanup runner, then removes the entry
  // and the shortcut.
  std::function<result<void>()> startCleanup;
  std::function<void()> markStoppedOnPurpose;
  // Ends the process with code 0 a little later, so the answer goes out.
  std::function<void()> exitSoon;
};

// The whole removal; its message or why nothing (or not all) was removed.
result<std::string> uninstallAll(uninstallHost& app, const uninstallNeeds& n);

// Whether the sharing set-up left anything to remove: the stored account
// file, the sharing account or the firewall group. A look that fails is
// logged and counts as nothing there.
bool sharesWereSetUp(const std::filesystem::path& shareCredFile, const std::function<result<bool>()>& accountExists,
                     const std::function<result<bool>()>& firewallGroupExists);

}  // namespace kv

#include <chrono>
#include <cstdint>

namespace kv {

struct uninstallCommandNeeds {
  std::function<bool()> confirm;
  std::function<bool(uint16_t uiPort)> alreadyRunning;
  // POST "/api/uninstall" to the running agent: its status, or nothing
  // when no answer came within the limit.
  std::function<std::optional<int>(uint16_t uiPort, std::chrono::seconds limit)> askAgent;
  // The removal from this process (settings loaded, an App of its own).
  std::function<result<std::string>()> uninstallHere;
  std::function<void(std::chrono::milliseconds)> sleep;
};

inline constexpr std::chrono::seconds agentUninstallLimit{180};

// The --uninstall mode; its exit code.
int runUninstallCommand(uint16_t uiPort, const uninstallCommandNeeds& n);

}  // namespace kv
