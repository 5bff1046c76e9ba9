// Opening files and folders on the PC at the Mac's request, so the program
// that shows one can then be streamed as an app: a file of one of the PC's
// shares, of a Mac disk mapped as a drive, or of the receive folder. The
// answer is the executable whose window came up for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/tasks.h"
#include "base/threadsafety.h"
#include "bridge/peerparts.h"
#include "core/config.h"

namespace kv {

class App;

// Whether a path relative to a share may be used: no NUL, no ":", and no
// element that is exactly ".." (with "\" read as "/").
bool safeRel(std::string_view rel);

// The share whose path is the longest prefix of path (compared as Windows
// paths without regard to case) and the rest of path below it, "/"
// separated without "/" at either end. Nothing when no share with a name
// holds it.
std::optional<std::pair<std::string, std::string>> shareFor(const std::vector<Share>& shares, std::string_view path);

// How a path is started for the Mac.
struct launchPlan {
  std::string program;            // a full path, or "" for the open helper
  std::vector<std::string> args;  // after the program
  std::string rawArgs;            // passed as they are instead of args when set
  std::string dir;                // working folder; "" inherits
  bool newConsole = false;
  std::string rememberExe;  // lower-case name kept for the window rules
};
// The rules by extension; a batch file whose path holds % or ! is refused
// (cmd would expand it). systemDir and windowsDir are where cmd, msiexec
// and explorer live.
result<launchPlan> planLaunch(const std::string& path, bool isFolder, const std::string& helper,
                              const std::string& systemDir, const std::string& windowsDir);

// The lower-case ".exe" names started through the open helper in the last
// 180 s; the window rules treat the helper's windows as theirs meanwhile.
class openHelperLaunches {
 public:
  explicit openHelperLaunches(Clock& clock) : clock_(clock) {}
  void add(const std::string& exe);
  bool contains(std::string_view exe);

 private:
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, steadyTime, std::less<>> until_ KV_GUARDED_BY(mu_);
};

// What opening needs of the window classifier: app windows by match, the
// new foreground app, and which programs are helpers.
class openWindows {
 public:
  struct window {
    uint64_t id = 0;
    uint64_t owner = 0;
    std::string kind{};  // "win", "popup", ...
    std::string exe{};
    bool caption = false;
    bool hidden = false;
  };
  virtual ~openWindows() = default;
  virtual std::vector<window> scan(const std::string& match) = 0;
  virtual std::string newForegroundApp(const std::set<uint64_t>& snapshot) = 0;
  virtual bool helperProcess(const std::string& exe) = 0;
};

// No window classifier: no windows, no new foreground app, no helpers.
class openWindowsNotBuilt final : public openWindows {
 public:
  std::vector<window> scan(const std::string&) override { return {}; }
  std::string newForegroundApp(const std::set<uint64_t>&) override { return ""; }
  bool helperProcess(const std::string&) override { return false; }
};

// The system's side: starting a plan, the user's Desktop folder, the
// program's own file.
class openSystem {
 public:
  virtual ~openSystem() = default;
  // Starts the plan visibly with nothing attached; a task waits for it.
  virtual result<void> start(const launchPlan& plan) = 0;
  virtual result<std::string> desktopFolder() = 0;
  virtual std::string systemDir() = 0;
  virtual std::string windowsDir() = 0;
};

// Nothing can be started and there is no Desktop folder: every opening
// fails with "opening files isn’t available on this system".
class openSystemNotBuilt final : public openSystem {
 public:
  result<void> start(const launchPlan&) override { return fail("opening files isn’t available on this system"); }
  result<std::string> desktopFolder() override { return fail("opening files isn’t available on this system"); }
  std::string systemDir() override { return ""; }
  std::string windowsDir() override { return ""; }
};

// This system's; agent/ makes it and hands it to the opening part.
std::shared_ptr<openSystem> systemOpener();

// The folders opening works with, fixed for the process's life.
struct openFolders {
  std::filesystem::path receive;   // where files from the Mac are stored
  std::filesystem::path selfExe;   // this program's file, copied as the open helper
  std::filesystem::path settings;  // where the open helper is kept
};

class openBridge final : public bridgeOpenPart {
 public:
  struct options {
    Clock& clock;
    std::shared_ptr<openWindows> windows = std::make_shared<openWindowsNotBuilt>();
    std::shared_ptr<openSystem> system = std::make_shared<openSystemNotBuilt>();
    // The programs started through the open helper, shared with the window
    // rules that ask for them (required).
    std::shared_ptr<openHelperLaunches> launches{};
    openFolders folders{};
  };
  explicit openBridge(options o);

  result<std::string> pcOpenFile(App& app, const std::string& side, const std::string& share,
                                 const std::string& rel) override;
  result<std::string> pcOpenReceived(App& app, const std::string& name) override;
  result<json> desktopRef(App& app) override;
  result<std::string> openPathForMac(const std::string& path, bool isFolder);
  std::string newWindowApp(const std::set<uint64_t>& snapshot);
  result<std::filesystem::path> openHelperPath();

 private:
  options o_;
  std::mutex helperMu_;  // one refresh of the helper at a time
};

// The --shell-open mode: opens the path as Explorer would; the exit code.
int runShellOpen(const std::string& path);

}  // namespace kv
