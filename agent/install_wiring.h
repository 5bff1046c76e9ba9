// Install, start with Windows and uninstall in the agent: the install offer
// and the two uninstall modes at start-up, the uninstall entry and the first
// run's autostart default as start-up tasks, and the panel's switch and
// removal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/app.h"

namespace kv {

struct agentUpkeep;

// The install offer for a stray copy: true when it ran, and the process
// then ends with the code in *exitCode.
bool offerInstallMode(const std::vector<std::string>& args, int* exitCode);
// --uninstall-finish, with the values after the flag.
int finishUninstallMode(const std::vector<std::string>& values);
// --uninstall. newUninstallApp builds an App of this process for a removal
// with no agent running; exit ends the process after a removal from here.
int uninstallCommandMode(uint16_t uiPort, std::shared_ptr<agentUpkeep> upkeep,
                         std::function<std::unique_ptr<App>(Config cfg, int port, int uiPort)> newUninstallApp,
                         std::function<void(int)> exit);
// The uninstall entry, a start-up task.
void registerUninstallerTask();
// The first run's autostart default, as a task of the App.
void addFirstRunTask(appServices& as);

// The panel's view of start with Windows.
bool autostartOn();
result<void> switchAutostart(bool on);

// The whole removal for the App; exit ends the process 400 ms after success.
result<std::string> uninstallApp(App& app, const agentUpkeep& upkeep, const std::function<void(int)>& exit);

}  // namespace kv
