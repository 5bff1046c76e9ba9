// The control panel's "admin input" switch: the SYSTEM part installed or
// removed through one elevated script each.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/tasks.h"

namespace kv {

// Runs one PowerShell body with administrator rights (inside an open
// elevation batch it only collects it). The agent hands in the program's
// elevated runner.
class elevatedRunner {
 public:
  virtual ~elevatedRunner() = default;
  virtual result<void> runElevated(const std::string& body) = 0;
};

class elevatedRunnerNotBuilt : public elevatedRunner {
 public:
  result<void> runElevated(const std::string&) override {
    return fail("Administrator changes aren’t available in this build");
  }
};

class adminInput {
 public:
  struct deps {
    std::shared_ptr<elevatedRunner> runner = std::make_shared<elevatedRunnerNotBuilt>();
    std::function<result<std::filesystem::path>()> selfExe;
    std::function<std::string()> ffmpegPath;       // "" when there is none
    std::function<std::string()> currentUserFull;  // DOMAIN\user
    // One "desktop" exchange with the host: true when it answered.
    std::function<bool()> hostAnswers;
    std::filesystem::path dir, data;  // hostDir, hostDataDir
    Clock* clock = &systemClock();
  };
  explicit adminInput(deps d) : d_(std::move(d)) {}

  result<std::string> enableAdminInput();
  result<std::string> disableAdminInput();

 private:
  deps d_;
};

// The SHA-256 of a file as lower-case hex.
result<std::string> fileSha256(const std::filesystem::path& p);

}  // namespace kv
