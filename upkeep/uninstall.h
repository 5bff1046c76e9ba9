// Removing the program: the drives, the saved Mac password and the
// sign-out, then the one elevated removal (the only step Windows can refuse;
// a refusal leaves the program, its settings and the sharing account's
// stored password in place), then start with Windows, the display, the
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

// No App: nothing mapped, no account to sign out.
class uninstallHostNotBuilt final : public uninstallHost {
 public:
  void unmountAll(bool) override {}
  std::string accountToken() override { return ""; }
  void signOut(const std::string&) override {}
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

// The sharing set-up as the removal undoes it, behind the one approval.
class uninstallSharing {
 public:
  virtual ~uninstallSharing() = default;
  // Runs op with an elevation batch open, then what it collected behind one
  // approval.
  virtual result<void> elevatedTogether(const std::function<void()>& op) = 0;
  virtual bool sharesWereSetUp() = 0;
  // Whether the sharing account or firewall group is still on the system,
  // looked at when the elevated removal stopped part-way.
  virtual bool sharingLeftOnSystem() = 0;
  // Collected into the batch; what it clears after the run (the stored
  // account) happens when the batch has run, so what it changes must live
  // until uninstallAll returns.
  virtual result<std::string> runUnsetup() = 0;
};

// No sharing set-up and no elevation: nothing to undo, and a removal that
// needs an approval is refused ("elevation is not available on this system").
class uninstallSharingNotBuilt final : public uninstallSharing {
 public:
  result<void> elevatedTogether(const std::function<void()>&) override {
    return fail("elevation is not available on this system");
  }
  bool sharesWereSetUp() override { return false; }
  bool sharingLeftOnSystem() override { return false; }
  result<std::string> runUnsetup() override { return fail("not available on this system"); }
};

// What the removal clears on this PC and how the process ends.
class uninstallSystem {
 public:
  virtual ~uninstallSystem() = default;
  virtual result<void> deleteSecret() = 0;
  virtual result<void> setAutostart(bool on) = 0;
  virtual void restoreDisplay() = 0;
  // Prepares, checks and starts the cleanup runner, then removes the entry
  // and the shortcut.
  virtual result<void> startCleanup() = 0;
  virtual void markStoppedOnPurpose() = 0;
  // Ends the process with code 0 a little later, so the answer goes out.
  virtual void exitSoon() = 0;
};

// Nothing to clear and no cleanup runner: the removal stops with "the
// cleanup runner is not available on this system" before anything goes.
class uninstallSystemNotBuilt final : public uninstallSystem {
 public:
  result<void> deleteSecret() override { return {}; }
  result<void> setAutostart(bool) override { return {}; }
  void restoreDisplay() override {}
  result<void> startCleanup() override { return fail("the cleanup runner is not available on this system"); }
  void markStoppedOnPurpose() override {}
  void exitSoon() override {}
};

// The whole removal; its message or why nothing (or not all) was removed.
result<std::string> uninstallAll(uninstallHost& app, uninstallSharing& sharing, systemPart& system,
                                 uninstallSystem& pc);

// Whether the sharing set-up left anything to remove: the stored account
// file, the sharing account or the firewall group. A look that fails is
// logged and counts as nothing there.
bool sharesWereSetUp(const std::filesystem::path& shareCredFile, const std::function<result<bool>()>& accountExists,
                     const std::function<result<bool>()>& firewallGroupExists);

}  // namespace kv

#include <chrono>
#include <cstdint>

#include "base/tasks.h"

namespace kv {

// What the --uninstall mode needs: the user's answer, the running agent and
// a removal from this process.
class uninstallCommandHost {
 public:
  virtual ~uninstallCommandHost() = default;
  virtual bool confirm() = 0;
  virtual bool alreadyRunning(uint16_t uiPort) = 0;
  // POST "/api/uninstall" to the running agent: its status, or nothing
  // when no answer came within the limit.
  virtual std::optional<int> askAgent(uint16_t uiPort, std::chrono::seconds limit) = 0;
  // The removal from this process (settings loaded, an App of its own).
  virtual result<std::string> uninstallHere() = 0;
};

// No way to remove the program: nothing is asked and nothing removed.
class uninstallCommandHostNotBuilt final : public uninstallCommandHost {
 public:
  bool confirm() override { return false; }
  bool alreadyRunning(uint16_t) override { return false; }
  std::optional<int> askAgent(uint16_t, std::chrono::seconds) override { return std::nullopt; }
  result<std::string> uninstallHere() override { return fail("uninstalling is not available on this system"); }
};

inline constexpr std::chrono::seconds agentUninstallLimit{180};

// The --uninstall mode; its exit code.
int runUninstallCommand(uint16_t uiPort, uninstallCommandHost& n, Clock& clock);

}  // namespace kv
