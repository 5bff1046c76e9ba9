#include "core/services.h"

#include <cstdlib>

#include "base/crash.h"
#include "base/http.h"
#include "base/log.h"
#include "core/app.h"
#include "core/startup.h"

namespace kv {

int notAvailable(const char* flag) {
  logf("%s: not available in this build", flag);
  return 1;
}

result<void> servePingOnly(uint16_t uiPort, std::stop_token stop) {
  httpServer::options o;
  o.bindAddr = "127.0.0.1";
  o.port = uiPort;
  httpServer srv(o);
  srv.handle("/api/ping", [](httpRequest&, httpExchange&) { return httpResponse::text(200, "tesmora"); });
  if (auto r = srv.listen(); !r) return r;
  return srv.serve(stop);
}

startupServices notBuiltServices() {
  startupServices s;
  s.finishUpdate = [](const std::string&) { return notAvailable("--finish-update"); };
  s.runLocalUI = [](const std::string&) { return notAvailable("--ui"); };
  s.runSystemLauncher = [] { return notAvailable("--system-launcher"); };
  s.runSystemHost = [] { return notAvailable("--system-host"); };
  s.runSignInHost = [](const std::string&) { return notAvailable("--signin-host"); };
  s.runDisplayWatchdog = [](long long, long long) { return notAvailable("--display-watchdog"); };
  s.runShellOpen = [](const std::string&) { return notAvailable("--shell-open"); };
  s.dropTest = [](const std::string&, const std::string&, long long, long long) { return notAvailable("--drop-test"); };
  s.finishUninstall = [](const std::vector<std::string>&) { return notAvailable("--uninstall-finish"); };
  s.runUninstallCommand = [](uint16_t) { return notAvailable("--uninstall"); };
  s.maybeInstall = [](const std::vector<std::string>&, int*) { return false; };
  s.alreadyRunning = [](uint16_t) { return false; };
  s.openBrowser = [](const std::string&) {};
  s.restoreDisplayAtStart = [] {};
  s.startDisplayWatchdog = [] {};
  s.startApp = [](Config cfg, int port, int uiPort) {
    auto app = newApp(std::move(cfg), port, uiPort);
    app->run();
    return app;
  };
  s.registerWithHost = [](std::stop_token) {};
  s.registerUninstaller = [](std::stop_token) {};
  s.updateWatch = [](App&, std::stop_token) {};
  s.serveUI = [](App& app) { return servePingOnly(static_cast<uint16_t>(app.snapshot().uiPort)); };
  s.installCrashReport = [](const std::filesystem::path& log) { installCrashReport(log); };
  s.exitProcess = [](int code) { std::_Exit(code); };
  return s;
}

}  // namespace kv
