// The elevated PowerShell runner: a body wrapped in a fixed frame, written
// to "setup.ps1" in the settings folder and run once with administrator
// rights behind one approval prompt; the frame records progress lines and a
// result that the runner reads back. While a batch is open, bodies from the
// task that opened it are only collected, and one approval then runs them
// all.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/tasks.h"
#include "core/elevation.h"

namespace kv {

inline constexpr const char* notGrantedText = "Administrator permission was not granted";
// PowerShell itself did not start, so nobody was asked; the start's error follows.
inline constexpr const char* shellDidNotStartText = "PowerShell could not start";
inline constexpr const char* notOnThisSystemText = "not available on this system";
inline constexpr const char* noResultText = "Couldn’t read the setup result";
// How long the runner waits for the user to answer the approval prompt.
inline constexpr std::chrono::minutes approvalLimit{10};
// How long an approved run may take: a step that hangs gives the runner,
// and every elevated run queued behind it, back after this.
inline constexpr std::chrono::minutes runLimit{15};
inline constexpr const char* runTooLongText = "The administrator step did not finish in time";

// The runner's three files in one folder.
struct elevateFiles {
  std::filesystem::path dir;
  std::filesystem::path script() const { return dir / "setup.ps1"; }
  std::filesystem::path progress() const { return dir / "setup-started.txt"; }
  std::filesystem::path result() const { return dir / "setup-result.txt"; }
};

// ---- The pure parts.

// The framed script (CR LF line ends, without the byte-order mark).
std::string elevationFrame(std::string_view body, const elevateFiles& files);
// Bodies joined for one run, each its own script block.
std::string joinBodies(const std::vector<std::string>& bodies);
// The command the outer (unelevated) PowerShell runs: it asks for approval
// and starts the elevated PowerShell, which reads the script's bytes once,
// runs them only when their SHA-256 is sha256Hex, and never the file again.
std::string elevationCommand(const std::string& powershell, const std::filesystem::path& script,
                             const std::string& sha256Hex);
// The command text the elevated PowerShell is given (before encoding).
std::string elevatedScriptCommand(const std::filesystem::path& script, const std::string& sha256Hex);
// -EncodedCommand's form of a command: Base64 of its UTF-16LE bytes.
std::string psEncodedCommand(std::string_view command);
// The result file's verdict; nothing read is "Couldn’t read the setup result".
result<void> readElevationResult(const std::optional<std::string>& content);
// Progress lines ("HH:mm:ss text") in a progress file's text, and the last
// one's text.
int progressLineCount(std::string_view text);
std::string lastProgressStep(std::string_view text);
// Every progress line's text (without its time), in order.
std::vector<std::string> progressSteps(std::string_view text);

// ---- The outer PowerShell, as a seam: tests play the elevated side.

class elevatedRun {
 public:
  virtual ~elevatedRun() = default;
  // The exit code once it ended, or nothing after the time-out.
  virtual std::optional<int> wait(std::chrono::milliseconds timeout) = 0;
  // Ends it (and what it started that we may end).
  virtual void kill() = 0;
};

class elevatedShell {
 public:
  virtual ~elevatedShell() = default;
  // False where this system has no elevation at all.
  virtual bool available() { return true; }
  // Starts the program hidden with these arguments.
  virtual result<std::unique_ptr<elevatedRun>> start(const std::string& exe, const std::vector<std::string>& args) = 0;
};

// The system's: a hidden child process (Windows), or "not available on this
// system" where there is no elevation.
std::shared_ptr<elevatedShell> systemElevatedShell();

// ---- The runner.

// What to do once a body has run and succeeded.
using afterRun = std::function<result<void>()>;

// The bodies a batch collected, and what each asked to be done after.
struct elevationBatch {
  std::vector<std::string> bodies;
  std::vector<afterRun> afters;
};

class elevator final : public elevation {
 public:
  elevator(elevateFiles files, std::shared_ptr<elevatedShell> shell, Clock& clock);

  // Collected while a batch opened on this task is open; otherwise run now.
  result<void> runElevated(const std::string& body) override;
  // One run at a time: a second caller waits for the first to end.
  result<void> runElevatedNow(const std::string& body) override;
  // runElevated, and then (once the body ran and succeeded, alone or with
  // its batch) after; after's error is the run's.
  result<void> runElevatedThen(const std::string& body, afterRun after) override;
  // Runs op with a fresh batch open, then every collected body behind one
  // approval (none: success without a prompt).
  result<void> elevatedTogether(const std::function<void()>& op);

  // A batch held open by its owner (setupEverything): open, collect, close.
  // open fails when this task has one open already.
  result<void> openBatch();
  elevationBatch closeBatch();
  // Runs a closed batch behind one approval, then its after steps in order
  // (the first error counts); an empty batch succeeds without a prompt.
  result<void> runBatch(elevationBatch batch);

  // A script file a crashed run left behind goes at start.
  void removeLeftoverScript();

  const elevateFiles& files() const { return files_; }

 private:
  elevateFiles files_;
  std::shared_ptr<elevatedShell> shell_;
  Clock& clock_;
  std::mutex runMu_;    // one elevated run at a time
  std::mutex ownerMu_;  // held by a batch's owner for the batch's life
  std::mutex batchMu_;  // guards the fields below
  bool batchOpen_ = false;
  std::thread::id batchOwner_{};
  elevationBatch batch_;
};

}  // namespace kv
