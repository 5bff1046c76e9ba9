// The sign-in host: while nobody is signed in, the paired Mac sees and
// operates the sign-in screen through the greeting, the info exchange and
// the stream route of the peer protocol. Runs as SYSTEM, so the user's
// settings folder is only read.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/tasks.h"
#include "core/config.h"
#include "core/replayguard.h"

namespace kv {

class App;

struct signInHostDeps {
  std::filesystem::path dataDir{};  // the host data folder: "signin.log"
  // The App over the settings, with the stream host put together (agent/).
  std::function<std::unique_ptr<App>(Config cfg, int port, int uiPort)> makeApp{};
  // The beacon listener and sender beside the server; tests leave them out.
  bool discovery = true;
  std::string bindAddr = "::";
  int bindTries = 20;
  std::chrono::milliseconds bindPause{500};
  Clock& clock;
};

// Whether the settings folder may be read as SYSTEM: absolute, an existing
// folder, and no link or junction on the way to it or at its "config.json".
bool signInFolderOK(const std::filesystem::path& folder);

// The sign-in host's replay guard file, in the host data folder.
inline constexpr std::string_view signInReplayFileName = "signin-replays.bin";
// Its replay files: its own in dataDir, and the agent's in the user's
// settings folder, only read, and left out when a link leads to it.
replayFiles signInReplayFiles(const std::filesystem::path& folder, const std::filesystem::path& dataDir);

// Serves until the server fails or stop is asked; returns the exit code.
int runSignInHost(const std::string& folder, const signInHostDeps& d, std::stop_token stop = {});

}  // namespace kv
