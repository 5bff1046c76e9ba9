// The PC's programs that have no window yet: the Start menu's apps (listed
// through PowerShell, started through the shell, with the exe of the window
// that opened remembered in "windows-start-targets.json") and the programs
// sitting in the notification area.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "appwindows/appsystem.h"
#include "appwindows/catalog.h"
#include "appwindows/classify.h"
#include "base/error.h"
#include "base/json.h"
#include "base/tasks.h"

namespace kv {

// A text reduced to its letters and digits (any script), lower-cased the
// same way on every system whatever its language settings.
std::string compactStartName(std::string_view utf8);
// Lower case by the Unicode rules that need no language (İ gives i).
std::string unicodeLower(std::string_view utf8);

struct startApp {
  std::string name;
  std::string id;  // the AppID
  bool operator==(const startApp&) const = default;
};
json startAppJSON(const startApp& a);

// PowerShell's list, filtered: duplicates of an AppID, uninstallers, web
// links and help files go. An error when the text is not such a list.
result<std::vector<startApp>> parseStartApps(std::string_view text);

// The key a remembered exe is matched by ("CalculatorApp.exe" gives
// "calculator"), and the key of a packaged AppID's package name
// ("Microsoft.WindowsCalculator_8wekyb3d8bbwe!App" gives "calculator").
std::string startExeKey(std::string_view exe);
std::string packageKey(std::string_view appId);
// The one entry that starts the exe: its stored AppID, else the single entry
// whose path or package matches; nothing when none or several match.
std::optional<startApp> rememberedEntry(const std::vector<startApp>& list, std::string_view exe,
                                        std::string_view storedId);

// Known-folder GUIDs (upper case, with braces) to folders.
using knownFolders = std::map<std::string, std::string>;
knownFolders knownFoldersFromEnvironment();
std::string resolveKnownPath(std::string_view path, const knownFolders& folders);

struct trayApp {
  std::string exe;
  std::string name;
  std::string path;
  bool promoted = false;
  bool operator==(const trayApp&) const = default;
};
json trayAppJSON(const trayApp& a);

// The tray list from the registry's entries: running programs only, the
// shell and this program left out, sorted by name.
std::vector<trayApp> buildTrayApps(const std::vector<trayEntry>& entries, const std::set<std::string>& running,
                                   const knownFolders& folders,
                                   const std::function<std::string(const std::string& path)>& describe);

class startMenu {
 public:
  // settings: the folder "windows-start-targets.json" is kept in.
  startMenu(appCatalog& catalog, Clock& clock, std::filesystem::path settings,
            knownFolders folders = knownFoldersFromEnvironment());

  // The cached list while it is younger than 10 minutes; nothing when no
  // list was ever read.
  std::optional<std::vector<startApp>> startApps();
  result<std::string> launchStartApp(const std::string& id);
  result<void> startShellApp(const std::string& id);

  std::map<std::string, std::string> startTargets();
  std::filesystem::path startTargetsFile() const { return targetsFile_; }
  void rememberStartTarget(const std::string& exe, const std::string& id);
  bool startRememberedApp(const std::string& exe);

  std::set<std::string> runningExeNames();
  std::vector<trayApp> trayApps();
  result<std::string> trayOpen(const std::string& exe);

  static constexpr std::chrono::minutes cacheFor{10};
  static constexpr std::chrono::seconds launchWait{25};
  static constexpr std::chrono::seconds trayWait{8};

 private:
  std::map<std::string, std::string> readTargetsLocked();
  // An unowned main window of a program that isn't a helper: its exe, or "".
  std::string appWindowFor(const std::string& family, const std::string& exe, const std::string& compact);

  appCatalog& catalog_;
  Clock& clock_;
  std::filesystem::path targetsFile_;
  knownFolders folders_;

  std::mutex appsMu_;  // held while PowerShell runs, so callers share one run
  std::optional<std::vector<startApp>> apps_;
  steadyTime appsAt_{};

  std::mutex targetsMu_;
};

}  // namespace kv
