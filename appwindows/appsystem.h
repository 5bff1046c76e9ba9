// What the app catalog, the Start-menu and tray apps and game mode ask of the
// operating system, as one small interface: processes and their paths,
// version resources, icons, the shell, PowerShell and the registry's tray
// entries. appsystem_windows.cpp answers from Win32; appsystem_posix.cpp
// answers from /proc where Linux has the same thing, and with nothing where
// it has not. Tests hand in a table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kv {

struct processEntry {
  uint32_t pid = 0;
  std::string exe;  // the executable's file name as the system gives it
};

// One entry of the notification-area settings in the registry.
struct trayEntry {
  std::string executablePath;  // as stored (may begin with a known-folder GUID)
  std::string initialTooltip;
  uint32_t isPromoted = 0;
};

class appSystem {
 public:
  virtual ~appSystem() = default;
  // Every process of every session, in the system's order; empty when the
  // snapshot fails.
  virtual std::vector<processEntry> processes() = 0;
  // Whether the process runs in this agent's own session; false when that
  // can't be read.
  virtual bool inOwnSession(uint32_t pid) = 0;
  // The full image path; an error naming the step when the process can't
  // be opened or read (one that is gone included).
  virtual result<std::string> processImagePath(uint32_t pid) = 0;
  // Ends the process with exit code 1; an error naming the step when it
  // can't be opened or ended.
  virtual result<void> terminate(uint32_t pid) = 0;
  // The executable's FileDescription; "" when it has none (no version
  // resource, or no description in it); an error naming the step when the
  // file can't be read.
  virtual result<std::string> exeDescription(const std::string& path) = 0;
  // The file's first icon as a PNG (standard Base64) at the first size that
  // works of 256, 128, 64, 48 and 32 pixels; "" when the file has no icon
  // that fits; an error naming the step when the file or its icon can't be
  // read.
  virtual result<std::string> fileIconPNG(const std::string& path) = 0;
  // The shell's picture of a parsing name (a path or an AppsFolder entry)
  // as a PNG (standard Base64); an error naming the step when the shell has
  // no such item or no picture of it.
  virtual result<std::string> shellIcon(const std::string& parsingName) = 0;
  // The process's package family name; "" for an unpackaged process or a
  // system without packages; an error naming the step when the process
  // can't be opened or asked.
  virtual result<std::string> packageFamily(uint32_t pid) = 0;
  // File Explorer with the file selected; not waited for, a failure to
  // start logged.
  virtual void revealInExplorer(const std::string& path) = 0;
  // File Explorer with one argument (a file or "shell:AppsFolder\..."), as
  // the shell starts programs for the user; an error when it can't start.
  virtual result<void> openThroughExplorer(const std::string& arg, bool hidden) = 0;
  // The Start menu's apps as PowerShell prints them (a JSON list of
  // {"Name", "AppID"}); an error when PowerShell fails or runs too long.
  virtual result<std::string> queryStartApps() = 0;
  // The notification-area entries; an error when the key can't be opened.
  virtual result<std::vector<trayEntry>> trayEntries() = 0;
  // The process's priority class: below normal while a game runs, above
  // normal otherwise; a failure is logged.
  virtual void setBelowNormalPriority(bool below) = 0;
};

std::unique_ptr<appSystem> systemAppSystem();

}  // namespace kv
