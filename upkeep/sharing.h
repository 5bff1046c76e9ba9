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

// What the set-up changes in the App: its peer port, and the sharing
// account it hands the Mac (set and cleared together).
class sharingHost {
 public:
  virtual ~sharingHost() = default;
  virtual int peerPort() = 0;
  virtual void setShareCred(const std::string& user, const std::string& pass) = 0;
};

struct sharingNeeds {
  std::function<std::string()> currentUserFull;  // domain\user
  std::function<std::string()> exePath;
  std::function<std::string()> homeFolder;
  // The stored sharing account ("" "" when none), and where it is stored.
  std::function<std::pair<std::string, std::string>()> loadShareCred;
  std::function<result<void>(const std::string& user, const std::string& pass)> saveShareCred;
  // The program's own ffmpeg, and the SYSTEM part's install (collected
  // inside the full set-up's batch).
  std::function<bool()> ownFFmpegReady;
  std::function<result<std::string>()> enableAdminInput;
  // Whether the SYSTEM host answers now.
  std::function<bool()> systemHostAnswers;
  // `net share`'s output, or an error when it did not run.
  std::function<result<std::string>()> netShare;
  std::function<std::string()> newPassword;  // a fresh sharing password
  // A test copy (TESMORA_HOME set) only plays the full set-up's progress.
  std::function<bool()> testCopy;
  Clock* clock = &systemClock();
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
  sharing(std::shared_ptr<elevator> runner, sharingNeeds needs);

  // pass: the sharing password to give the account ("": the one to use).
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
  // The stored sharing password when it is ours and long enough, else a new one.
  std::string passwordToUse();
  // Stores (or, given "" "", clears) the credentials and hands them to the App.
  result<void> storeCred(sharingHost& app, const std::string& user, const std::string& pass);
  void setNote(std::string note);

  std::shared_ptr<elevator> runner_;
  sharingNeeds n_;
  std::mutex noteMu_;
  std::string note_;
};

}  // namespace kv
