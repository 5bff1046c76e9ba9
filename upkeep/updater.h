// Installing an update in two processes. In the agent, beginUpdate
// downloads the package, checks it and lays out a plan folder beside the
// executable (the new file, "plan.json" and a copy of the running program),
// starts that copy as the update runner and ends the agent. The runner
// (finishUpdate) waits for the old agent to go, swaps the executable while
// keeping the old one, starts the new agent and waits for it to report the
// expected version; on any failure it puts the old program back.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/detached.h"
#include "base/error.h"
#include "base/json.h"
#include "base/tasks.h"
#include "upkeep/updateplan.h"
#include "upkeep/updates.h"

namespace kv {

class App;

namespace updaterTexts {
inline constexpr const char* busy = "An update is already being prepared";
inline constexpr const char* integrity = "The update package failed the integrity check";
inline constexpr const char* notWindowsApp = "The update package isn’t a valid Windows app";
inline constexpr const char* notX64 = "The update isn’t compatible with Windows x64";
inline constexpr const char* noSpace = "There isn’t enough free disk space for the update";
}  // namespace updaterTexts

inline constexpr uint64_t maxPackage = 96ull << 20;  // 100,663,296 bytes
inline constexpr const char* planPrefix = ".tesmora-update-";
// Checks the download as an x64 Windows executable, renames it to
// "Tesmora.next.exe" in the plan folder and plans its move.
result<std::vector<updateMove>> prepareUpdateMoves(const std::filesystem::path& exe, const std::filesystem::path& plan,
                                                   const std::filesystem::path& download);
// Copies the running program into the plan folder as "runner" plus its
// extension.
result<std::filesystem::path> copyUpdateRunner(const std::filesystem::path& exe, const std::filesystem::path& plan);

// Removes the plan folders beside the executable but the newest.
void removeOldPlanFolders(const std::filesystem::path& exeDir);

struct updaterEnv {
  std::function<std::filesystem::path()> executable;
  std::function<result<void>(const detachedSpec&)> startRunner;
  // Ends the process (after the caller's answer went out).
  std::function<void(int code)> exitProcess;
  // Free bytes on the executable's volume; nothing when unknown.
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> freeSpace;
  // How long the process waits for the caller's answer before it ends.
  std::chrono::milliseconds answerWait{5000};
};

class updater {
 public:
  updater(std::shared_ptr<updates> sources, updaterEnv env);
  ~updater();
  // The version being installed ("" when nothing is newer); the process ends
  // once answered() was called (at least 300 ms later, at most answerWait).
  result<std::string> beginUpdate(App& app);
  // The caller's answer has gone out.
  void answered();

 private:
  result<std::string> prepare(App& app);
  std::shared_ptr<updates> src_;
  updaterEnv env_;
  std::mutex guard_;
  std::shared_ptr<struct exitLatch> exit_;
};

// ---- The runner.

struct moveOutcome {
  bool ok = false;
  bool missing = false;  // the source did not exist
  std::string err;
};

struct runnerEnv {
  std::filesystem::path logPath;  // "tesmora-update.log" in the settings folder
  std::function<bool(uint16_t ui)> alreadyRunning;
  // Renames from over to (replacing it).
  std::function<moveOutcome(const std::filesystem::path& from, const std::filesystem::path& to)> move;
  std::function<result<std::unique_ptr<detachedChild>>(const detachedSpec&)> startKept;
  std::function<result<void>(const detachedSpec&)> start;
  // GET of the panel's status document; its body.
  std::function<result<std::string>(const std::string& url, std::chrono::milliseconds limit)> get;
  Clock* clock = &systemClock();
  std::chrono::milliseconds oldAgentWait{18000};
  std::chrono::milliseconds renameWait{18000};  // the executable's rename retried this long
  std::chrono::milliseconds versionWait{12000};
  std::chrono::milliseconds undoWindow{18000};  // each move back retried this long
};

runnerEnv systemRunnerEnv(const std::filesystem::path& settingsDir);
moveOutcome moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

void finishUpdate(const std::filesystem::path& plan, const runnerEnv& env);

}  // namespace kv
