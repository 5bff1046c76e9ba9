// What start-up calls in the other subsystems: their process modes and their
// start-up tasks. startupServicesNotBuilt answers every mode that is not
// built yet with a "not available in this build" log line and exit code 1,
// and the real program hands in one that answers for the parts that exist
// (startupOfThisBuild in agent/wiring.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/config.h"

namespace kv {

class App;

class startupServices {
 public:
  virtual ~startupServices() = default;

  // ---- Process modes. Each returns the process's exit code.
  virtual int finishUpdate(const std::string& plan) = 0;                // upkeep
  virtual int runLocalUI(const std::string& addr) = 0;                  // panel window
  virtual int runSystemLauncher() = 0;                                  // system host
  virtual int runSystemHost() = 0;                                      // system host
  virtual int runSignInHost(const std::string& folder) = 0;             // system host
  virtual int runDisplayWatchdog(long long pid, long long handle) = 0;  // displays
  virtual int runShellOpen(const std::string& path) = 0;                // desktop bridge
  virtual int dropTest(const std::string& target, const std::string& file, long long x,
                       long long y) = 0;                                  // desktop bridge
  virtual int finishUninstall(const std::vector<std::string>& args) = 0;  // upkeep
  virtual int runUninstallCommand(uint16_t uiPort) = 0;                   // upkeep

  // ---- The agent's start.
  // The install offer for a stray copy (started from elsewhere under another
  // file name, without arguments): true when it ran, and the process then
  // ends with the code in *exitCode.
  virtual bool maybeInstall(const std::vector<std::string>& args, int* exitCode) = 0;
  // Another agent owns the control panel on this port.
  virtual bool alreadyRunning(uint16_t uiPort) = 0;
  // Opens the control panel (its own window, else the browser).
  virtual void openBrowser(const std::string& addr) = 0;
  virtual void restoreDisplayAtStart() = 0;
  virtual void startDisplayWatchdog() = 0;
  // Builds the application object and starts its long-lived tasks.
  virtual std::unique_ptr<App> startApp(Config cfg, int port, int uiPort) = 0;
  // Start-up tasks, each on its own thread for the life of the process.
  virtual void registerWithHost(std::stop_token stop) = 0;
  virtual void registerUninstaller(std::stop_token stop) = 0;
  virtual void updateWatch(App& app, std::stop_token stop) = 0;
  // The control-panel server on the main task; returns only on failure.
  virtual result<void> serveUI(App& app) = 0;

  // Sends the process's crash output to the end of the agent's log.
  virtual void installCrashReport(const std::filesystem::path& log) = 0;
  // Ends the process (the agent's last step after its panel server failed).
  virtual void exitProcess(int code) = 0;
};

// A mode whose subsystem is not built: logs "<flag>: not available in this
// build" and gives exit code 1.
int notAvailable(const char* flag);

// The least control-panel server: 127.0.0.1 on the panel port, "/api/ping"
// answering "tesmora"; returns only on failure.
result<void> servePingOnly(uint16_t uiPort, std::stop_token stop = {});

// Nothing of the other subsystems built: modes answer "not available in
// this build" with exit code 1, start-up tasks do nothing, the App is the
// plain one, the panel is the minimal one that answers /api/ping
// (servePingOnly), crash output goes to the log and the process ends at once.
class startupServicesNotBuilt : public startupServices {
 public:
  int finishUpdate(const std::string&) override { return notAvailable("--finish-update"); }
  int runLocalUI(const std::string&) override { return notAvailable("--ui"); }
  int runSystemLauncher() override { return notAvailable("--system-launcher"); }
  int runSystemHost() override { return notAvailable("--system-host"); }
  int runSignInHost(const std::string&) override { return notAvailable("--signin-host"); }
  int runDisplayWatchdog(long long, long long) override { return notAvailable("--display-watchdog"); }
  int runShellOpen(const std::string&) override { return notAvailable("--shell-open"); }
  int dropTest(const std::string&, const std::string&, long long, long long) override {
    return notAvailable("--drop-test");
  }
  int finishUninstall(const std::vector<std::string>&) override { return notAvailable("--uninstall-finish"); }
  int runUninstallCommand(uint16_t) override { return notAvailable("--uninstall"); }

  bool maybeInstall(const std::vector<std::string>&, int*) override { return false; }
  bool alreadyRunning(uint16_t) override { return false; }
  void openBrowser(const std::string&) override {}
  void restoreDisplayAtStart() override {}
  void startDisplayWatchdog() override {}
  std::unique_ptr<App> startApp(Config cfg, int port, int uiPort) override;
  void registerWithHost(std::stop_token) override {}
  void registerUninstaller(std::stop_token) override {}
  void updateWatch(App&, std::stop_token) override {}
  result<void> serveUI(App& app) override;

  void installCrashReport(const std::filesystem::path& log) override;
  void exitProcess(int code) override;
};

}  // namespace kv
