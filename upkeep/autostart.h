// Start with Windows (the Run value and its StartupApproved switch), the
// one-time default of the first run, and the uninstall entry.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/registry.h"

namespace kv {

inline constexpr const char* runValueName = "Kelvara";
inline constexpr const char* oldRunValueName = "Tesmora";
inline constexpr const char* uninstallKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kelvara";
inline constexpr const char* firstRunMarker = "autostart-default";

// The Run value's data for an executable: quoted path and " --background".
std::string runCommandFor(const std::filesystem::path& exe);
// Whether a Run value's command starts exe (quoted or bare, ASCII case and
// slash direction aside).
bool commandNames(const std::string& command, const std::filesystem::path& exe);

class autostart {
 public:
  autostart(std::shared_ptr<registry> reg, std::function<std::filesystem::path()> selfExe)
      : reg_(std::move(reg)), self_(std::move(selfExe)) {}

  // True only when "Kelvara" starts this executable and its StartupApproved
  // switch is not off. An older "Tesmora" value alone (and not switched off)
  // is replaced by "Kelvara" for this executable.
  bool getAutostart();
  // On: writes "Kelvara" for this executable, drops "Tesmora" and clears a
  // switch left off. Off: both values go; missing ones are no error.
  result<void> setAutostart(bool on);

 private:
  std::shared_ptr<registry> reg_;
  std::function<std::filesystem::path()> self_;
};

// Whether exe is the installed program: "Kelvara.exe" in the program folder
// (ASCII case and slash direction aside). Only that copy registers itself
// when it starts, so a copy run once from elsewhere takes nothing over.
bool installedCopy(const std::filesystem::path& exe, const std::filesystem::path& programDir);

// The one-time default: unless testCopy, not the installed copy, or the
// marker exists in dir, turns autostart on when it is off and then writes
// the marker. A failure to turn it on writes no marker, so the next start
// tries again; another copy writes none either, so the installed one still
// applies the default at its first start.
void firstRunSetup(autostart& a, const std::filesystem::path& dir, bool testCopy, bool installed);

// The uninstall entry for exe; failures are ignored.
void registerUninstaller(registry& reg, const std::filesystem::path& exe, const std::string& version);
// What each agent start registers: the uninstall entry, and only when exe
// is the installed copy in programDir.
void registerAtStart(registry& reg, const std::filesystem::path& exe, const std::filesystem::path& programDir,
                     const std::string& version);

}  // namespace kv
