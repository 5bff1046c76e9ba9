// What start-up calls in the other subsystems: their process modes and their
// start-up tasks. Each member is set; notBuiltServices() answers every mode
// that is not built yet with a "not available in this build" log line and
// exit code 1, and the real program fills in the ones that exist
// (startupServicesForThisBuild in agent/wiring.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/tasks.h"
#include "core/config.h"

namespace kv {

class App;

struct startupServices {
  // ---- Process modes. Each returns the process's exit code.
  std::function<int(const std::string& plan)> finishUpdate;     // upkeep
  std::function<int(const std::string& addr)> runLocalUI;       // panel window
  std::function<int()> runSystemLauncher;                       // system host
  std::function<int()> runSystemHost;                           // system host
  std::function<int(const std::string& folder)> runSignInHost;  // system host
  std::function<int(long long pid, long long handle)> runDisplayWatchdog;  // displays
  std::function<int(const std::string& path)> runShellOpen;     // desktop bridge
  std::function<int(const std::string& target, const std::string& file, long long x, long long y)>
      dropTest;                                                              // desktop bridge
  std::function<int(const std::vector<std::string>& args)> finishUninstall;  // upkeep
  std::function<int(uint16_t uiPort)> runUninstallCommand;                   // upkeep

  // ---- The agent's start.
  // The install offer for a stray copy (started from elsewhere under another
  // file name, without arguments): true when it ran, and the process then
  // ends with the code in *exitCode.
  std::function<bool(const std::vector<std::string>& args, int* exitCode)> maybeInstall;
  // Another agent owns the control panel on this port.
  std::function<bool(uint16_t uiPort)> alreadyRunning;
  // Opens the control panel (its own window, else the browser).
  std::function<void(const std::string& addr)> openBrowser;
  std::function<void()> restoreDisplayAtStart;
  std::function<void()> startDisplayWatchdog;
  // Builds the application object and starts its long-lived tasks.
  std::function<std::unique_ptr<App>(Config cfg, int port, int uiPort)> startApp;
  // Start-up tasks, each on its own thread for the life of the process.
  std::function<void(std::stop_token)> registerWithHost;
  std::function<void(std::stop_token)> registerUninstaller;
  std::function<void(App&, std::stop_token)> updateWatch;
  // The control-panel server on the main task; returns only on failure.
  std::function<result<void>(App&)> serveUI;

  // Sends the process's crash output to the end of the agent's log.
  std::function<void(const std::filesystem::path& log)> installCrashReport;
  // Ends the process (the agent's last step after its panel server failed).
  std::function<void(int code)> exitProcess;

  Clock* clock = &systemClock();
};

// Every member set: modes answer "not available in this build" with exit
// code 1, start-up tasks do nothing, the panel is the minimal one that
// answers /api/ping (servePingOnly).
startupServices notBuiltServices();

// A mode whose subsystem is not built: logs "<flag>: not available in this
// build" and gives exit code 1.
int notAvailable(const char* flag);

// The least control-panel server: 127.0.0.1 on the panel port, "/api/ping"
// answering "tesmora"; returns only on failure.
result<void> servePingOnly(uint16_t uiPort, std::stop_token stop = {});

}  // namespace kv
