// The PC's programs as the Mac browses them: the apps with windows open now,
// their icons and names, the labels the Mac gave them ("app-labels.json"),
// the paths of running programs, and the Mac's app actions (kill, close,
// reveal, restart).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "appwindows/appsystem.h"
#include "appwindows/classify.h"
#include "base/logonce.h"
#include "base/error.h"
#include "base/json.h"
#include "base/tasks.h"

namespace kv {

// Windows' helper executables, never an app of their own (any case).
bool helperProcess(std::string_view exe);

// Whether the name is one of the program's own executables (lower case).
inline bool ownProgramExe(std::string_view exe) { return exe.starts_with("tesmora") || exe.starts_with("kelvara"); }

struct runningApp {
  std::string exe;    // lower case
  std::string title;  // of the largest titled window; "" when none has a title
  int count = 0;      // windows that qualified
  std::string name;   // FileDescription; left out of the JSON when empty
  int64_t area = 0;   // of the window the title came from (not sent)
};
json runningAppJSON(const runningApp& a);

// The apps of a window scan (app match "*"), in scan order of their first
// qualifying window, then sorted by the area of their titled window, largest
// first (untitled apps last). Names are left empty.
std::vector<runningApp> groupRunningApps(const std::vector<appWindow>& windows);

// The labels the Mac uses for PC apps, by lower-case exe name, kept in one
// JSON object in file. Read once, on first use; written whole on a change.
class appLabels {
 public:
  explicit appLabels(std::filesystem::path file) : file_(std::move(file)) {}
  std::string appLabel(const std::string& exe);
  // Stores label (without a trailing " (Windows)") unless it is unfit, the
  // exe has one already and force is off, or it is the same; whether stored.
  bool rememberAppLabel(const std::string& exe, const std::string& label, bool force);

 private:
  void loadLocked();
  std::mutex mu_;
  bool loaded_ = false;
  std::filesystem::path file_;
  std::map<std::string, std::string> labels_;
};

// The folders searched for a program that isn't running.
std::vector<std::filesystem::path> defaultProgramRoots();

// The SYSTEM host, which can end processes this agent may not.
class processHost {
 public:
  virtual ~processHost() = default;
  // Ends the process (id, exe name as one argument); false when it didn't.
  virtual bool hostKill(uint32_t pid, const std::string& exe) = 0;
};

// Where there is no SYSTEM host: it ends nothing.
class processHostNotBuilt final : public processHost {
 public:
  bool hostKill(uint32_t, const std::string&) override { return false; }
};

struct catalogNeighbours {
  // Never null.
  std::shared_ptr<processHost> host = std::make_shared<processHostNotBuilt>();
  std::vector<std::filesystem::path> programRoots = defaultProgramRoots();
};

class appCatalog {
 public:
  appCatalog(windowScanner& scanner, windowActions& actions, appSystem& sys, Clock& clock,
             std::filesystem::path labelsFile, catalogNeighbours n = {});

  std::vector<runningApp> runningApps();
  std::string appIcon(const std::string& exe);
  std::string startAppIcon(const std::string& id);
  // The system's answers, "" when it has none; a failure is logged once per
  // cause and reads "".
  std::string shellIcon(const std::string& name);
  std::string exeDescription(const std::string& path);
  std::string processImagePath(uint32_t pid);
  std::string packageFamily(uint32_t pid);
  std::string anyProcessPath(const std::string& exe);
  std::string exePath(const std::string& exe);
  // From the executable cache only; the caller holds the window-scan lock.
  std::string exePathLocked(const std::string& exe);
  std::vector<uint32_t> exePids(const std::string& exe);
  std::string appExePath(const std::string& prefix);
  // The program folders' file named exactly name, or name and ".exe" (any
  // case): never an uninstaller or updater that only begins like it.
  std::string programFile(const std::string& name);

  std::string appLabel(const std::string& exe) { return labels_.appLabel(exe); }
  bool rememberAppLabel(const std::string& exe, const std::string& label, bool force) {
    return labels_.rememberAppLabel(exe, label, force);
  }

  result<std::string> appAction(const std::string& exe, const std::string& action);
  result<std::string> killExe(const std::string& exe);

  appSystem& system() { return sys_; }
  windowScanner& scanner() { return scanner_; }

 private:
  std::string programPath(const std::string& exe);
  std::string searchProgramRoots(const std::function<bool(const std::string& lowerName)>& wanted);
  // The first image path of the processes; "" when none can be read.
  std::string firstImagePath(const std::vector<uint32_t>& pids);

  windowScanner& scanner_;
  windowActions& actions_;
  appSystem& sys_;
  Clock& clock_;
  appLabels labels_;
  catalogNeighbours n_;
  // FileDescription by exe name, empty ones too; under the window-scan lock.
  std::map<std::string, std::string> descriptions_;
  onceLog failures_{"app: ", 64};
};

}  // namespace kv
