// The cleanup runner: a copy of the program in the temporary folder that,
// once the agent has ended, removes the program's files. It removes only the
// places it knows for itself (the executable, the settings folder, the local
// data folder and the program folder) and refuses any other path; removal
// never follows a link or junction out of those places.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/registry.h"
#include "base/tasks.h"

namespace kv {

// LOCALAPPDATA plus "Programs\Kelvara"; empty when LOCALAPPDATA is unset.
std::filesystem::path installDir(const std::string& localAppData);
// LOCALAPPDATA plus "Kelvara" (the program's own media tool); empty likewise.
std::filesystem::path localDataDir(const std::string& localAppData);

// The places the runner knows, worked out in its own process.
struct knownPlaces {
  std::filesystem::path settings;
  // A test copy (TESMORA_HOME set): only the program's own files in the
  // settings folder go, never the folder itself or the executable.
  bool testCopy = false;
  std::filesystem::path localData;   // empty when unknown
  std::filesystem::path programDir;  // empty when unknown
};

// This user's places, from the settings folder and LOCALAPPDATA.
knownPlaces placesOfThisUser();

// The paths the agent hands the runner, in order: the executable, the
// settings folder, the local data folder and, when the executable runs
// from it, the program folder. A test copy hands only its settings folder.
std::vector<std::string> cleanupPaths(const std::filesystem::path& exe, const knownPlaces& k);

// The same place, lexically, without regard to ASCII case or slash direction.
bool samePlace(const std::filesystem::path& a, const std::filesystem::path& b);

// The file names a test copy's settings folder may hold of ours.
bool ownSettingsFile(const std::string& name);

// What the cleanup runner needs of the system.
class cleanupSystem {
 public:
  virtual ~cleanupSystem() = default;
  // Waits until the process ends or the limit passes; at once when it
  // cannot be opened.
  virtual void waitForProcess(long long pid, std::chrono::milliseconds limit) = 0;
  // Removes a file or folder with everything below it, never through a link.
  virtual result<void> removeTree(const std::filesystem::path& p) = 0;
  // Whether the file is the program itself: byte for byte the runner's copy.
  virtual bool isProgramCopy(const std::filesystem::path& p) = 0;
};

// Nothing can be removed here: every place stays ("removing files is not
// available on this system").
class cleanupSystemNotBuilt final : public cleanupSystem {
 public:
  void waitForProcess(long long, std::chrono::milliseconds) override {}
  result<void> removeTree(const std::filesystem::path&) override {
    return fail("removing files is not available on this system");
  }
  bool isProgramCopy(const std::filesystem::path&) override { return false; }
};

// This system's process wait and removal; the program is the runner's own
// file self.
std::unique_ptr<cleanupSystem> systemCleanup(std::filesystem::path self);

inline constexpr int removeAttempts = 20;
inline constexpr std::chrono::milliseconds removePause{250};
inline constexpr std::chrono::seconds agentExitLimit{20};

// The --uninstall-finish mode: values are the agent's process id and the
// paths. Fewer than two values do nothing. Returns the exit code.
int finishUninstall(const std::vector<std::string>& values, const knownPlaces& places, cleanupSystem& sys,
                    Clock& clock);

// ---- The system's parts (cleanup_windows.cpp, cleanup_posix.cpp).
void waitForProcessEnd(long long pid, std::chrono::milliseconds limit);
result<void> removeTreeNoFollow(const std::filesystem::path& p);
// The two files hold the same bytes (neither a link).
bool sameBytes(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kv

namespace kv {

struct cleanupNeeds {
  std::filesystem::path exe;  // the running executable; empty when unknown
  knownPlaces places;
  std::filesystem::path tempDir;
  std::filesystem::path shortcut;  // empty when APPDATA is unknown
  std::string uniqueTag;           // makes the runner's file name unique
  long long pid = 0;               // ours, for the runner to wait on
  std::shared_ptr<registry> reg;
  std::function<result<void>(const std::filesystem::path& from, const std::filesystem::path& to)> copyFile;
  // Starts the runner hidden in a process group of its own, without waiting.
  std::function<result<void>(const std::filesystem::path& runner, const std::vector<std::string>& args,
                             const std::filesystem::path& dir)>
      startRunner;
};

// The runner copied, checked and started; only then the uninstall entry, the
// shortcut, the drop folder and the plan folders go.
result<void> startUninstallCleanup(const cleanupNeeds& n);

}  // namespace kv
