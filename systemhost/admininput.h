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

// What the install says inside a set-up batch, which runs it later.
inline constexpr const char* adminInputCollectedText = "The system part is installed with the rest of the set-up.";

// The install and removal run through the program's one elevated runner,
// which the agent hands in (inside an open set-up batch it only collects).
class adminInput {
 public:
  struct deps {
    std::shared_ptr<elevation> runner = std::make_shared<elevationNotBuilt>();
    std::function<result<std::filesystem::path>()> selfExe;
    // The program's own copy of ffmpeg ("" while there is none): the only
    // one the SYSTEM host is given.
    std::function<std::string()> ownFFmpeg;
    std::function<std::string()> currentUserId;  // the user's SID
    // One "desktop" exchange with the host: true when it answered.
    std::function<bool()> hostAnswers;
    Clock* clock = &systemClock();
  };
  explicit adminInput(deps d) : d_(std::move(d)) {}

  result<std::string> enableAdminInput();
  result<std::string> disableAdminInput();

 private:
  deps d_;
};

}  // namespace kv
