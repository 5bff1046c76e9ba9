// The control panel's "admin input" switch: the SYSTEM part installed or
// removed through one elevated script each.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/tasks.h"
#include "core/elevation.h"

namespace kv {

// What the install says inside a set-up batch, which runs it later.
inline constexpr const char* adminInputCollectedText = "The system part is installed with the rest of the set-up.";

// What the install needs to know of the program, the user and the host.
class adminInputFacts {
 public:
  virtual ~adminInputFacts() = default;
  virtual result<std::filesystem::path> selfExe() = 0;
  // The program's own copy of ffmpeg ("" while there is none): the only
  // one the SYSTEM host is given.
  virtual std::string ownFFmpeg() = 0;
  virtual std::string currentUserId() = 0;  // the user's SID; "" when unknown
  // One "desktop" exchange with the host: true when it answered.
  virtual bool hostAnswers() = 0;
};

// No program to install: the install fails before anything runs.
class adminInputFactsNotBuilt final : public adminInputFacts {
 public:
  result<std::filesystem::path> selfExe() override { return fail("own executable unknown"); }
  std::string ownFFmpeg() override { return ""; }
  std::string currentUserId() override { return ""; }
  bool hostAnswers() override { return false; }
};

// The install and removal run through the program's one elevated runner,
// which the agent hands in (inside an open set-up batch it only collects).
class adminInput {
 public:
  struct deps {
    std::shared_ptr<elevation> runner = std::make_shared<elevationNotBuilt>();
    std::shared_ptr<adminInputFacts> facts = std::make_shared<adminInputFactsNotBuilt>();
  };
  explicit adminInput(deps d, Clock& clock) : d_(std::move(d)), clock_(clock) {}

  result<std::string> enableAdminInput();
  result<std::string> disableAdminInput();

 private:
  deps d_;
  Clock& clock_;
};

}  // namespace kv
