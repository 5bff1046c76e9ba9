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

// What the updater needs of the system: the running program's file, the
// runner started, the process ended and the room on the disk.
class updaterSystem {
 public:
  virtual ~updaterSystem() = default;
  // The running program's file; empty when unknown.
  virtual std::filesystem::path executable() = 0;
  virtual result<void> startRunner(const detachedSpec& spec) = 0;
  // Ends the process (after the caller's answer went out).
  virtual void exitProcess(int code) = 0;
  // Free bytes on the executable's volume; nothing when unknown.
  virtual std::optional<uint64_t> freeSpace(const std::filesystem::path& dir) = 0;
};

// No way to install an update: the program's file is unknown, so nothing is
// prepared, and the runner cannot start ("start the update runner: not
// available").
class updaterSystemNotBuilt final : public updaterSystem {
 public:
  std::filesystem::path executable() override { return {}; }
  result<void> startRunner(const detachedSpec&) override { return fail("start the update runner: not available"); }
  void exitProcess(int) override {}
  std::optional<uint64_t> freeSpace(const std::filesystem::path&) override { return std::nullopt; }
};

// This process's file, its child start and its disk; exitProcess ends the
// process as the agent does.
std::shared_ptr<updaterSystem> systemUpdater(std::function<void(int code)> exitProcess);

// What the updater needs of the running agent: the paired Mac as a source,
// the panel's port the runner asks, and a task of the agent's to run on.
class updaterHost {
 public:
  virtual ~updaterHost() = default;
  virtual updatePeer& peer() = 0;
  virtual int uiPort() = 0;
  virtual void spawn(std::function<void()> task) = 0;
};

class updater {
 public:
  // answerWait: how long the process waits for the caller's answer before
  // it ends.
  updater(std::shared_ptr<updates> sources, std::shared_ptr<updaterSystem> sys, Clock& clock,
          std::chrono::milliseconds answerWait = std::chrono::milliseconds(5000));
  ~updater();
  // The version being installed ("" when nothing is newer); the process ends
  // once answered() was called (at least 300 ms later, at most answerWait).
  result<std::string> beginUpdate(updaterHost& host);
  // The caller's answer has gone out.
  void answered();

 private:
  result<std::string> prepare(updaterHost& host);
  std::shared_ptr<updates> src_;
  std::shared_ptr<updaterSystem> sys_;
  Clock& clock_;
  std::chrono::milliseconds answerWait_;
  std::mutex guard_;
  std::shared_ptr<struct exitLatch> exit_;
};

// ---- The runner.

struct moveOutcome {
  bool ok = false;
  bool missing = false;  // the source did not exist
  std::string err;
};

// What the update runner needs of the system.
class runnerSystem {
 public:
  virtual ~runnerSystem() = default;
  // Whether an agent answers on the panel's port.
  virtual bool alreadyRunning(uint16_t ui) = 0;
  // Renames from over to (replacing it).
  virtual moveOutcome move(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  virtual result<std::unique_ptr<detachedChild>> startKept(const detachedSpec& spec) = 0;
  virtual result<void> start(const detachedSpec& spec) = 0;
  // GET of the panel's status document; its body.
  virtual result<std::string> get(const std::string& url, std::chrono::milliseconds limit) = 0;
};

// No files can be swapped and nothing started: every rename fails with
// "renaming files is not available on this system", so nothing is replaced.
class runnerSystemNotBuilt final : public runnerSystem {
 public:
  bool alreadyRunning(uint16_t) override { return false; }
  moveOutcome move(const std::filesystem::path&, const std::filesystem::path&) override {
    return {false, false, "renaming files is not available on this system"};
  }
  result<std::unique_ptr<detachedChild>> startKept(const detachedSpec&) override {
    return fail("starting programs is not available on this system");
  }
  result<void> start(const detachedSpec&) override { return fail("starting programs is not available on this system"); }
  result<std::string> get(const std::string&, std::chrono::milliseconds) override {
    return fail("the panel cannot be reached on this system");
  }
};

// This machine's renames, child starts and panel requests.
std::unique_ptr<runnerSystem> systemRunner();
moveOutcome moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

struct runnerEnv {
  std::filesystem::path logPath;  // "tesmora-update.log" in the settings folder
  std::chrono::milliseconds oldAgentWait{18000};
  std::chrono::milliseconds renameWait{18000};  // the executable's rename retried this long
  std::chrono::milliseconds versionWait{12000};
  std::chrono::milliseconds undoWindow{18000};  // each move back retried this long
};

// The runner's log in the settings folder and its usual waits.
runnerEnv runnerEnvIn(const std::filesystem::path& settingsDir);

void finishUpdate(const std::filesystem::path& plan, runnerSystem& sys, Clock& clock, const runnerEnv& env);

}  // namespace kv
