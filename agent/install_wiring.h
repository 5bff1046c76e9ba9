// Install, start with Windows and uninstall in the agent: the install offer
// and the two uninstall modes at start-up, the uninstall entry and the first
// run's autostart default as start-up tasks, and the panel's switch and
// removal.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "core/app.h"
#include "core/services.h"

namespace kv {

struct agentUpkeep;

// The install offer, --uninstall-finish, --uninstall and the entry's task.
// newUninstallApp builds an App of this process for a removal with no agent
// running.
void useInstall(startupServices& s, std::shared_ptr<agentUpkeep> upkeep,
                std::function<std::unique_ptr<App>(Config cfg, int port, int uiPort)> newUninstallApp);
// The first run's autostart default, as a task of the App.
void addFirstRunTask(appServices& as);

// The panel's view of start with Windows.
bool autostartOn();
result<void> switchAutostart(bool on);

// The whole removal for the App; exit ends the process 400 ms after success.
result<std::string> uninstallApp(App& app, const agentUpkeep& upkeep, const std::function<void(int)>& exit);

}  // namespace kv
