// The pieces of other subsystems that this build has, put into start-up's
// services. As a subsystem lands, its modes and tasks are wired here.
#include <memory>

#include "base/selfexe.h"
#include "core/account.h"
#include "core/app.h"
#include "core/services.h"
#include "core/startup.h"
#include "panel/devicecontrol.h"
#include "panel/ui.h"
#include "panel/window.h"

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
  s.openBrowser = openBrowser;
  s.runLocalUI = [](const std::string& addr) {
    runLocalUI(addr);
    return 0;
  };

  // One account link per process: the App's heartbeat and hand-offs, and the
  // panel's sign-in routes.
  auto link = std::make_shared<accountLink>();
  s.startApp = [link](Config cfg, int port, int uiPort) {
    appServices as = defaultServices();
    useAccountLink(as, link);
    auto app = newApp(std::move(cfg), port, uiPort, std::move(as));
    app->handlers.account = link;
    // The device-status answers for the Mac's panel.
    app->handlers.device = newDeviceStatus(deviceStatusDeps{.power = {}, .sunshine = nullptr, .appWindows = app->handlers.appWindows, .currentUser = {}, .windows = {}});
    app->run();
    return app;
  };
  s.serveUI = [link](App& app) {
    uiServices ui = defaultUIServices();
    ui.registerAccountUI = [link, &app](const postActionFn& post) {
      link->registerAccountUI(app, [&post](const std::string& route, accountAction h) { post(route, std::move(h)); });
    };
    return serveUI(app, std::move(ui));
  };
  return s;
}

}  // namespace kv
