// A stand-in for the approval prompt and the elevated PowerShell: it reads
// the command the runner gives the outer PowerShell, checks the script's
// bytes against the hash in it, and plays the elevated side (the progress
// file, one progress line per Step call, the result) as the test asks.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "upkeep/elevate.h"

namespace kv::test {

class fakeElevatedShell final : public elevatedShell {
 public:
  enum class answer {
    approve,     // runs the script: progress lines and "OK"
    refuse,      // the prompt is refused: exit code 1, no files
    failAtStep,  // the failStep-th Step call fails: "HATA: " + failText
    noResult,    // approved and started, but no result file
    never,       // the prompt is never answered
    hangs,       // approved, and then a step never ends
  };

  answer mode = answer::approve;
  int failStep = 0;
  std::string failText = "step failed";
  // Called while the elevated side runs, before the result is written.
  std::function<void()> duringRun;
  // How long (real time) an approved run lasts.
  std::chrono::milliseconds runTime{0};

  result<std::unique_ptr<elevatedRun>> start(const std::string& exe, const std::vector<std::string>& args) override;

  // What the runner asked for.
  int prompts() const { return prompts_.load(); }
  int killed() const { return killed_.load(); }
  int overlapped() const { return overlapped_.load(); }
  std::vector<std::string> scripts();  // each run's script text, BOM dropped
  std::vector<std::string> commands();
  std::string lastError();  // what the fake found wrong, "" when all was right

 private:
  void play(const std::string& command);
  std::atomic<int> prompts_{0}, killed_{0}, active_{0}, overlapped_{0};
  std::mutex mu_;
  std::vector<std::string> scripts_, commands_;
  std::string err_;
  friend class fakeRun;
};

}  // namespace kv::test
