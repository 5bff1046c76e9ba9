// The app catalog, the Start menu, the notification area and the game
// lookups as the Mac's message kinds reach them.
#pragma once

#include <memory>
#include <string>

#include "appwindows/catalog.h"
#include "appwindows/gamemode.h"
#include "appwindows/startapps.h"
#include "core/handlers.h"

namespace kv {

class appCatalogService final : public appWindowsService {
 public:
  appCatalogService(appCatalog& catalog, startMenu& start, gameWindows& games)
      : catalog_(catalog), start_(start), games_(games) {}

  result<json> runningApps() override;
  result<std::string> startAppIcon(const std::string& id) override { return catalog_.startAppIcon(id); }
  result<std::string> appIcon(const std::string& exe) override { return catalog_.appIcon(exe); }
  std::string exePath(const std::string& exe) override { return catalog_.exePath(exe); }
  std::string anyProcessPath(const std::string& exe) override { return catalog_.anyProcessPath(exe); }
  std::string exeDescription(const std::string& path) override { return catalog_.exeDescription(path); }
  result<std::string> appAction(const std::string& exe, const std::string& action) override {
    return catalog_.appAction(exe, action);
  }
  result<json> startApps() override;
  result<std::string> launchStartApp(const std::string& id) override { return start_.launchStartApp(id); }
  result<json> trayApps() override;
  result<std::string> trayOpen(const std::string& exe) override { return start_.trayOpen(exe); }
  result<std::string> currentGame() override { return games_.currentGame(); }

 private:
  appCatalog& catalog_;
  startMenu& start_;
  gameWindows& games_;
};

}  // namespace kv
