// The sharing set-up: file sharing on, a hidden local sharing account, every
// fixed disk shared as "WIN-" plus its letter, the user's folders opened to
// the account and the firewall opened for the local subnet and Tailscale;
// its removal; the one-approval full set-up; the progress readers; and the
// PC's own "WIN-" shares.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/config.h"
#include "upkeep/elevate.h"

namespace kv {

inline constexpr const char* sharingAccount = "tesmora";
inline constexpr const char* downloadingNote = "Downloading the video component";
// The set-up step that gives the account its password.
inline constexpr std::string_view accountStepText = "Creating the sharing account";

// What the set-up changes in the App: its peer port, and the sharing
// account it hands the Mac (set and cleared together).
class sharingHost {
 public:
  virtual ~sharingHost() = default;
  virtual int peerPort() = 0;
  virtual void setShareCred(const std::string& user, const std::string& pass) = 0;
};

// What the set-up needs of this PC: who runs it and from where, the stored
// sharing account, `net share`, fresh passwords and whether this is a test
// copy.
class sharingSystem {
 public:
  virtual ~sharingSystem() = default;
  virtual std::string currentUserFull() = 0;  // domain\user
  virtual std::string exePath() = 0;
  virtual std::string homeFolder() = 0;
  // The stored sharing account ("" "" when none), and where it is stored.
  virtual std::pair<std::string, std::string> loadShareCred() = 0;
  virtual result<void> saveShareCred(const std::string& user, const std::string& pass) = 0;
  // `net share`'s output, or an error when it did not run.
  virtual result<std::string> netShare() = 0;
  virtual std::string newPassword() = 0;  // a fresh sharing password
  // A test copy (TESMORA_HOME set) only plays the full set-up's progress.
  virtual bool testCopy() = 0;
};

// Nothing known of this PC: no user, program or home folder, no stored
// account (nothing is kept), no shares; passwords are still fresh ones.
class sharingSystemNotBuilt final : public sharingSystem {
 public:
  std::string currentUserFull() override { return ""; }
  std::string exePath() override { return ""; }
  std::string homeFolder() override { return ""; }
  std::pair<std::string, std::string> loadShareCred() override { return {}; }
  result<void> saveShareCred(const std::string&, const std::string&) override { return {}; }
  result<std::string> netShare() override { return fail("not available on this system"); }
  std::string newPassword() override;
  bool testCopy() override { return false; }
};

// This PC's user, program, home folder, stored sharing account and `net share`.
std::shared_ptr<sharingSystem> systemSharing();

// What the full set-up needs of its neighbours: the program's own ffmpeg and
// the SYSTEM part.
class sharingNeighbours {
 public:
  virtual ~sharingNeighbours() = default;
  virtual bool ownFFmpegReady() = 0;
  // The SYSTEM part's install, collected inside the full set-up's batch.
  virtual result<std::string> enableAdminInput() = 0;
  // Whether the SYSTEM host answers now.
  virtual bool systemHostAnswers() = 0;
};

// No media tool and no SYSTEM part: the full set-up waits for the one and
// ends "later" without the other.
class sharingNeighboursNotBuilt final : public sharingNeighbours {
 public:
  bool ownFFmpegReady() override { return false; }
  result<std::string> enableAdminInput() override { return fail("not available on this system"); }
  bool systemHostAnswers() override { return false; }
};

// ---- The pure parts.

// The six home subfolders, each quoted for PowerShell, joined by ",".
std::string psFolderList();
// The set-up script with its seven values, and the removal script.
struct setupValues {
  std::string user, exe;
  int port = 0;
  std::string account, password, home;
};
std::string sharingScript(const setupValues& v);
std::string unsharingScript(const std::string& account, const std::string& home);
// The "WIN-" shares of drive roots in `net share`'s output, in order.
std::vector<Share> parseNetShare(std::string_view out);
// `net share` run hidden by full path: its output, or an error.
result<std::string> runNetShare();
// A fresh sharing password: a fixed four-character prefix and 32 hex digits.
std::string makeSharePassword();

class sharing {
 public:
  sharing(std::shared_ptr<elevator> runner, std::shared_ptr<sharingSystem> sys,
          std::shared_ptr<sharingNeighbours> neighbours, Clock& clock);

  // pass: the sharing password to give the account ("": a new one).
  result<std::string> runSetup(sharingHost& app, std::string pass = "");
  result<std::string> runUnsetup(sharingHost& app);
  result<std::string> setupEverything(sharingHost& app);

  bool setupApproved();
  int setupStepCount();
  std::string setupStep();
  std::filesystem::path setupStartedPath();
  std::string setupNote();

  std::vector<Share> localShares();

  elevator& runner() { return *runner_; }

 private:
  // Runs (or collects) a body; after, when the body has run and succeeded,
  // stores or clears the credentials.
  result<void> runThenStore(sharingHost& app, const std::string& body, const std::string& user,
                            const std::string& pass);
  // Whether this run's progress shows a step after the account's.
  bool accountStepDone();
  // A set-up run that failed: its error without the password; an approved
  // run that got past the account step stores the password it gave.
  result<std::string> failedSetup(sharingHost& app, const Error& err, const std::string& pass);
  // Stores (or, given "" "", clears) the credentials and hands them to the App.
  result<void> storeCred(sharingHost& app, const std::string& user, const std::string& pass);
  void setNote(std::string note);

  std::shared_ptr<elevator> runner_;
  std::shared_ptr<sharingSystem> sys_;
  std::shared_ptr<sharingNeighbours> nb_;
  Clock& clock_;
  std::mutex noteMu_;
  std::string note_;
};

}  // namespace kv
