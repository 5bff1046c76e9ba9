#include "core/startup.h"

#include <system_error>
#include <thread>

#include "base/ascii.h"
#include "base/env.h"
#include "base/files.h"
#include "base/http.h"
#include "base/log.h"
#include "base/trim.h"
#include "core/app.h"
#include "core/config.h"
#include "core/errtap.h"
#include "core/modes.h"

namespace kv {

namespace {

// Another agent has the panel (or is taking it): show its panel unless
// asked to stay in the background, and change nothing else.
int handOver(const modeChoice& m, const std::string& addr, startupServices& svc) {
  if (!m.background) svc.openBrowser(addr);
  return 0;
}

int runMode(const modeChoice& m, startupServices& svc) {
  switch (m.mode) {
    case processMode::finishUpdate:
      return svc.finishUpdate(m.value);
    case processMode::localUI:
      return svc.runLocalUI(m.value);
    case processMode::systemLauncher:
      return svc.runSystemLauncher();
    case processMode::systemHost:
      return svc.runSystemHost();
    case processMode::signInHost:
      return svc.runSignInHost(m.value);
    case processMode::displayWatchdog:
      return svc.runDisplayWatchdog(m.pid, m.handle);
    case processMode::shellOpen:
      return svc.runShellOpen(m.value);
    case processMode::pcShell:
      return 1;
    case processMode::dropTest:
      return svc.dropTest(m.value, m.file, m.x, m.y);
    case processMode::agent:
      break;
  }
  return 0;
}

}  // namespace

bool pingAnswer(std::string_view body) { return trimSpace(body.substr(0, 64)) == "tesmora"; }

bool alreadyRunning(uint16_t uiPort) {
  httpClientRequest req;
  req.url = sprintf("http://127.0.0.1:%d/api/ping", uiPort);
  req.timeout = std::chrono::milliseconds(800);
  req.maxReply = 64 << 10;
  auto r = httpDo(req);
  return r && pingAnswer(r->body);
}

bool openAgentLog(const std::filesystem::path& dir) {
  std::filesystem::path path = dir / "tesmora.log";
  noteLastCrash(path);
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > logRotateBytes) std::filesystem::remove(path, ec);
  if (!std::filesystem::exists(path, ec)) (void)writeFilePrivate(path, "");
  if (!logOpenFile(path)) return false;
  logAddTap([](std::string_view line) {
    std::string withEnd(line);
    withEnd.push_back('\n');
    errTap.write(withEnd);
  });
  return true;
}

int runMain(const std::vector<std::string>& args, startupServices& svc, Clock& clock) {
  modeChoice m = pickMode(args);
  if (m.mode != processMode::agent) return runMode(m, svc);

  const uint16_t port = envPort("TESMORA_PORT", 47800);
  const uint16_t uiPort = envPort("TESMORA_UI_PORT", 47801);
  const std::string addr = sprintf("http://127.0.0.1:%d/", uiPort);

  if (int code = 0; svc.maybeInstall(args, &code)) return code;

  switch (pickUninstall(args)) {
    case uninstallMode::finish:
      return svc.finishUninstall(std::vector<std::string>(args.begin() + 1, args.end()));
    case uninstallMode::uninstall:
      return svc.runUninstallCommand(uiPort);
    case uninstallMode::none:
      break;
  }

  if (svc.alreadyRunning(uiPort)) return handOver(m, addr, svc);
  // Two agents started together at logon both miss the ping above; the
  // lock lets only one of them go on.
  std::unique_ptr<instanceLock> lock = tryInstanceLock(uiPort);
  if (!lock) return handOver(m, addr, svc);

  // The log opens first, so what the settings' load has to say reaches it.
  (void)makePrivateDir(configDir());
  if (openAgentLog(configDir())) svc.installCrashReport(configDir() / "tesmora.log");
  Config cfg = loadConfig();
  logf("Tesmora starting: device=%s port=%d ui=%d", cfg.deviceName.c_str(), port, uiPort);

  svc.restoreDisplayAtStart();
  svc.startDisplayWatchdog();

  std::unique_ptr<App> app = svc.startApp(std::move(cfg), port, uiPort);

  std::vector<std::jthread> tasks;
  tasks.reserve(4);  // the three start-up tasks and the browser opener
  tasks.emplace_back([&svc](std::stop_token st) { svc.registerWithHost(st); });
  tasks.emplace_back([&svc](std::stop_token st) { svc.registerUninstaller(st); });
  tasks.emplace_back([&svc, a = app.get()](std::stop_token st) { svc.updateWatch(*a, st); });

  app->setFirstSetup(m.firstSetup);

  if (!m.background) {
    tasks.emplace_back([&svc, &clock, addr](std::stop_token st) {
      if (clock.sleepFor(std::chrono::milliseconds(400), st)) svc.openBrowser(addr);
    });
  }

  auto served = svc.serveUI(*app);
  logf("ui server: %s", served ? "stopped" : served.error().msg.c_str());
  svc.exitProcess(1);
  return 1;
}

}  // namespace kv

namespace kv {

bool strayCopy(const std::vector<std::string>& args, const std::filesystem::path& exe) {
  if (!args.empty()) return false;
  if (!envOr("TESMORA_HOME").empty() || envOr("LOCALAPPDATA").empty()) return false;
  if (exe.empty()) return false;
  return asciiLower(exe.filename().string()) != "kelvara.exe";
}

}  // namespace kv
