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
#include "core/elevation.h"

namespace kv {

// The install and removal run through the program's one elevated runner,
// which the agent hands in (inside an open set-up batch it only collects).
class adminInput {
 public:
  struct deps {
    std::shared_ptr<elevation> runner = std::make_shared<elevationNotBuilt>();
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
