// The per-user install: a copy started from anywhere else (under another
// file name, without arguments) offers to copy itself into the program
// folder, makes the Start-menu shortcut and starts the installed copy for
// its first set-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kv {

struct installOffer {
  std::string title, text;
};
// The offer's wording: an update when Kelvara.exe is already installed.
installOffer offerFor(bool update, const std::string& version);

inline constexpr int copyAttempts = 12;
inline constexpr std::chrono::milliseconds copyPause{250};

struct installNeeds {
  std::filesystem::path self;  // the running executable; empty when unknown
  std::string localAppData;
  std::string version;
  // OK pressed.
  std::function<bool(const std::string& title, const std::string& text)> askInstall;
  std::function<void(const Error&)> showInstallError;
  // Before an update: the installed copy running from target is asked to
  // quit, and then only processes whose image is that file are ended.
  std::function<void(const std::filesystem::path& target)> endInstalledCopy;
  std::function<result<void>(const std::filesystem::path& dir)> makeDir;
  std::function<result<void>(const std::filesystem::path& from, const std::filesystem::path& to)> copyFile;
  std::function<result<void>(const std::filesystem::path& target)> startMenuShortcut;
  // Starts target with "--first-setup" in dir, without waiting.
  std::function<result<void>(const std::filesystem::path& target, const std::filesystem::path& dir)> startInstalled;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The offer for a stray copy (strayCopy); true when it ran and the process
// must end, whatever the answer.
bool maybeInstall(const std::vector<std::string>& args, const installNeeds& n);

// Up to copyAttempts tries copyPause apart; the last error when all fail.
result<void> copyWithRetries(const installNeeds& n, const std::filesystem::path& from, const std::filesystem::path& to);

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
