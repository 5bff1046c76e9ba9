// The pieces of other subsystems that this build has, put into start-up's
// services. As a subsystem lands, its modes and tasks are wired here.
#include "base/selfexe.h"
#include "core/app.h"
#include "core/services.h"
#include "core/startup.h"
#include "panel/devicecontrol.h"

namespace kv {

startupServices startupServicesForThisBuild() {
  startupServices s = notBuiltServices();
  s.alreadyRunning = alreadyRunning;
  // The offer itself (dialog, copy, start of the installed copy) belongs to
  // the installer; until it is built a stray copy says so and ends.
  s.maybeInstall = [](const std::vector<std::string>& args, int* code) {
    if (!strayCopy(args, selfExecutable())) return false;
    *code = notAvailable("install");
    return true;
  };
  s.startApp = [](Config cfg, int port, int uiPort) {
    auto app = newApp(std::move(cfg), port, uiPort);
    // The device-status answers for the Mac's panel.
    app->handlers.device = newDeviceStatus(deviceStatusDeps{.power = {}, .sunshine = nullptr, .appWindows = app->handlers.appWindows, .currentUser = {}, .windows = {}});
    app->run();
    return app;
  };
  return s;
}

}  // namespace kv
