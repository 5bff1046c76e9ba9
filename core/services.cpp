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

std::unique_ptr<App> startupServicesNotBuilt::startApp(Config cfg, int port, int uiPort) {
  auto app = newApp(std::move(cfg), port, uiPort);
  app->run();
  return app;
}

result<void> startupServicesNotBuilt::serveUI(App& app) {
  return servePingOnly(static_cast<uint16_t>(app.snapshot().uiPort));
}

void startupServicesNotBuilt::installCrashReport(const std::filesystem::path& log) { kv::installCrashReport(log); }

void startupServicesNotBuilt::exitProcess(int code) { std::_Exit(code); }

}  // namespace kv
