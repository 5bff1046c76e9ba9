// The SYSTEM launcher's loop and the host process's start: one host in the
// active console session, restarted when it ends and moved when the session
// changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/net.h"
#include "base/tasks.h"
#include "systemhost/hostproto.h"

namespace kv {

inline constexpr uint32_t noSession = 0xFFFFFFFF;

// A process the launcher started.
class sessionProcess {
 public:
  virtual ~sessionProcess() = default;
  virtual bool alive() = 0;
  virtual void terminate(uint32_t exitCode) = 0;
  // Waits up to the limit for the process to end; whether it did.
  virtual bool waitExit(std::chrono::milliseconds) { return !alive(); }
};

// Sessions, desktops and privileges of the system the launcher runs on.
class sessionSystem {
 public:
  virtual ~sessionSystem() = default;
  // The active console session; noSession when there is none.
  virtual uint32_t consoleSession() = 0;
  // A hidden process as SYSTEM in the session, on "winsta0\default".
  virtual result<std::unique_ptr<sessionProcess>> launchInSession(uint32_t session, const std::string& cmdLine) = 0;
  // Enables one privilege of our own token; the step that failed when it
  // could not (the caller logs it and carries on).
  virtual result<void> enablePrivilege(const std::string& name) = 0;
};

// No sessions: there is no console session, nothing can be launched
// ("launchInSession: not available on this system"), and a privilege is
// nothing to enable.
class sessionSystemNotBuilt final : public sessionSystem {
 public:
  uint32_t consoleSession() override { return noSession; }
  result<std::unique_ptr<sessionProcess>> launchInSession(uint32_t, const std::string&) override {
    return fail("launchInSession: not available on this system");
  }
  result<void> enablePrivilege(const std::string&) override { return {}; }
};

// The system's (on Linux: sessionSystemNotBuilt); agent/ hands it in.
std::shared_ptr<sessionSystem> systemSessions();

// Looks after the sign-in host and the signed-in user's agent between the
// launcher's passes; gives the pause before the next pass.
class bootKeeping {
 public:
  virtual ~bootKeeping() = default;
  virtual std::chrono::milliseconds tick(uint32_t session) = 0;
};

// Until the boot keeper comes: nothing is looked after, and the launcher
// looks at its host every 2 s.
class bootKeeperNotBuilt : public bootKeeping {
 public:
  std::chrono::milliseconds tick(uint32_t) override { return std::chrono::seconds(2); }
};

// The loop itself, until stop.
void launcherLoop(sessionSystem& sys, bootKeeping& keeper, const std::string& hostCmd, Clock& clock,
                  std::stop_token stop = {});

// The log of a SYSTEM process: name + ".log" in the data folder, started
// over above 1 MiB; the log keeps its output when it cannot be opened.
void setupHostLog(const std::filesystem::path& dataDir, const std::string& name);

struct systemModeDeps {
  std::shared_ptr<sessionSystem> sessions = std::make_shared<sessionSystemNotBuilt>();
  std::shared_ptr<bootKeeping> keeper = std::make_shared<bootKeeperNotBuilt>();
  std::filesystem::path selfExe{};
  std::filesystem::path dataDir{};
  std::filesystem::path tokenFile{};
  uint16_t port = hostPort;
  // The host's work behind each command.
  std::shared_ptr<hostHandlers> handlers{};
  // At the sign-in screen with only the virtual display attached: the PC's
  // own screen back (true when it switched).
  std::function<bool()> restorePhysicalAtSignIn{};
  Clock& clock;
};

int runSystemLauncher(const systemModeDeps& d, std::stop_token stop = {});
// Returns when it has no token, cannot listen or stops accepting.
int runSystemHost(const systemModeDeps& d, std::stop_token stop = {});

}  // namespace kv
