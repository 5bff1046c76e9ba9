// The per-user install: a copy started from anywhere else (under another
// file name, without arguments) offers to copy itself into the program
// folder, makes the Start-menu shortcut and starts the installed copy for
// its first set-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/tasks.h"

namespace kv {

struct installOffer {
  std::string title, text;
};
// The offer's wording: an update when Kelvara.exe is already installed.
installOffer offerFor(bool update, const std::string& version);

inline constexpr int copyAttempts = 12;
inline constexpr std::chrono::milliseconds copyPause{250};

// What is installed: the running executable (empty when unknown), where
// and which version.
struct installNeeds {
  std::filesystem::path self;
  std::string localAppData;
  std::string version;
};

// What the install needs of the system.
class installSystem {
 public:
  virtual ~installSystem() = default;
  // OK pressed.
  virtual bool askInstall(const std::string& title, const std::string& text) = 0;
  virtual void showInstallError(const Error& e) = 0;
  // Before an update: the installed copy running from target is asked to
  // quit, and then only processes whose image is that file are ended.
  virtual void endInstalledCopy(const std::filesystem::path& target) = 0;
  virtual result<void> makeDir(const std::filesystem::path& dir) = 0;
  virtual result<void> copyFile(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual result<void> startMenuShortcut(const std::filesystem::path& target) = 0;
  // Starts target with "--first-setup" in dir, without waiting.
  virtual result<void> startInstalled(const std::filesystem::path& target, const std::filesystem::path& dir) = 0;
};

// No way to install here: the offer is never accepted, so nothing changes.
class installSystemNotBuilt final : public installSystem {
 public:
  bool askInstall(const std::string&, const std::string&) override { return false; }
  void showInstallError(const Error&) override {}
  void endInstalledCopy(const std::filesystem::path&) override {}
  result<void> makeDir(const std::filesystem::path&) override {
    return fail("installing is not available on this system");
  }
  result<void> copyFile(const std::filesystem::path&, const std::filesystem::path&) override {
    return fail("installing is not available on this system");
  }
  result<void> startMenuShortcut(const std::filesystem::path&) override {
    return fail("installing is not available on this system");
  }
  result<void> startInstalled(const std::filesystem::path&, const std::filesystem::path&) override {
    return fail("installing is not available on this system");
  }
};

// This system's prompts, copies, shortcut and start; an installed copy is
// asked to quit on the panel port uiPort.
std::unique_ptr<installSystem> systemInstall(uint16_t uiPort);

// The offer for a stray copy (strayCopy); true when it ran and the process
// must end, whatever the answer.
bool maybeInstall(const std::vector<std::string>& args, const installNeeds& n, installSystem& sys, Clock& clock);

// Up to copyAttempts tries copyPause apart; the last error when all fail.
result<void> copyWithRetries(installSystem& sys, Clock& clock, const std::filesystem::path& from,
                             const std::filesystem::path& to);

// Before an update: the agent answering on the panel port is asked to quit
// when it runs target, then whatever still runs target is ended.
void endInstalledCopy(const std::filesystem::path& target, uint16_t uiPort);

// ---- The system's parts (install_windows.cpp, install_posix.cpp).

// Copies through a temporary file beside to, flushed to the disk and then
// moved over to: a failed copy never leaves a broken file at to.
result<void> copyFile(const std::filesystem::path& from, const std::filesystem::path& to);
bool askInstall(const std::string& title, const std::string& text);
void showInstallError(const Error& e);
// APPDATA plus the Start menu's "Programs\Kelvara.lnk"; empty when unknown.
std::filesystem::path startMenuShortcutPath();
result<void> startMenuShortcut(const std::filesystem::path& target);
// Ends the processes whose image file is target (never by name).
void endProcessesOf(const std::filesystem::path& target);
bool confirmUninstall();

}  // namespace kv
