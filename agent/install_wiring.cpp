#include "agent/install_wiring.h"

#include <chrono>
#include <thread>

#include "agent/display_wiring.h"
#include "agent/systemhost_wiring.h"
#include "agent/upkeep_wiring.h"
#include "base/configdir.h"
#include "base/crypto.h"
#include "base/detached.h"
#include "base/env.h"
#include "base/http.h"
#include "base/pathtext.h"
#include "base/process.h"
#include "base/registry.h"
#include "base/selfexe.h"
#include "core/account.h"
#include "core/accountapi.h"
#include "core/config.h"
#include "core/secrets.h"
#include "core/startup.h"
#include "panel/seams.h"
#include "systemhost/hostpaths.h"
#include "upkeep/autostart.h"
#include "upkeep/cleanup.h"
#include "upkeep/elevate.h"
#include "upkeep/install.h"
#include "upkeep/sharetraces.h"
#include "upkeep/sharing.h"
#include "upkeep/uninstall.h"

namespace kv {
namespace {

bool testCopy() { return !envOr("TESMORA_HOME").empty(); }

void sleepFor(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

autostart thisAutostart() {
  return autostart(userRegistry(), [] { return selfExecutable(); });
}

// The App as the removal changes it.
class appUninstallHost final : public uninstallHost {
 public:
  explicit appUninstallHost(App& app) : app_(app) {}
  void unmountAll(bool force) override { app_.unmountAll(force); }
  std::string accountToken() override { return app_.snapshot().cfg.accountToken; }
  void signOut(const std::string& token) override { (void)accountPost(accountPaths::logout, json::object(), token); }

 private:
  App& app_;
};

class appSharing final : public sharingHost {
 public:
  explicit appSharing(App& app) : app_(app) {}
  int peerPort() override { return app_.snapshot().port; }
  void setShareCred(const std::string& user, const std::string& pass) override { app_.setShareCred(user, pass); }

 private:
  App& app_;
};

// The SYSTEM part's removal through systemhost's admin-input switch, behind
// the program's one runner (inside the removal's batch it only collects).
class systemHostPart final : public systemPart {
 public:
  explicit systemHostPart(std::shared_ptr<panelSystemHost> h) : h_(std::move(h)) {}
  bool installed() override {
    std::error_code ec;
    return std::filesystem::exists(hostDir(), ec);
  }
  result<std::string> disableAdminInput() override { return h_->disableAdminInput(); }

 private:
  std::shared_ptr<panelSystemHost> h_;
};

result<void> startCleanup() {
  cleanupNeeds c;
  c.exe = selfExecutable();
  c.places = placesOfThisUser();
  std::error_code ec;
  c.tempDir = std::filesystem::temp_directory_path(ec);
  if (ec) return fail("no temporary folder: " + ec.message());
  c.shortcut = startMenuShortcutPath();
  c.uniqueTag = randHex(8);
  c.pid = currentProcessId();
  c.reg = userRegistry();
  c.copyFile = [](const std::filesystem::path& a, const std::filesystem::path& b) { return copyFile(a, b); };
  c.startRunner = [](const std::filesystem::path& runner, const std::vector<std::string>& args,
                     const std::filesystem::path& dir) {
    detachedSpec d;
    d.exe = pathUtf8(runner);
    d.args = args;
    d.hidden = true;
    d.dir = pathUtf8(dir);
    return startDetached(d);
  };
  return startUninstallCleanup(c);
}

}  // namespace

bool autostartOn() { return thisAutostart().getAutostart(); }

result<void> switchAutostart(bool on) { return thisAutostart().setAutostart(on); }

result<std::string> uninstallApp(App& app, const agentUpkeep& upkeep, const std::function<void(int)>& exit) {
  auto runner = upkeep.runner;
  auto share = upkeep.share;
  // The sharing removal clears the App's credentials once the batch has run,
  // so its host lives as long as the whole removal.
  auto sharingApp = std::make_shared<appSharing>(app);
  uninstallNeeds n;
  n.elevatedTogether = [runner](const std::function<void()>& op) { return runner->elevatedTogether(op); };
  n.sharesWereSetUp = [] { return sharesWereSetUp(shareCredPath(), sharingAccountExists, sharingFirewallGroupExists); };
  n.sharingLeftOnSystem = [] { return sharesWereSetUp({}, sharingAccountExists, sharingFirewallGroupExists); };
  n.runUnsetup = [share, sharingApp] { return share->runUnsetup(*sharingApp); };
  n.system = std::make_shared<systemHostPart>(upkeep.systemHost->forPanel(runner));
  n.deleteSecret = [] { return saveSecret(""); };
  n.setAutostart = switchAutostart;
  n.restoreDisplay = [d = upkeep.systemHost->display] { d->get()->restoreDisplayAtStart(); };
  n.startCleanup = startCleanup;
  n.markStoppedOnPurpose = [] { (void)markStoppedOnPurpose(); };
  n.exitSoon = [exit, &app] {
    app.messageTasks().spawn([exit] {
      sleepFor(std::chrono::milliseconds(400));
      exit(0);
    });
  };
  appUninstallHost host(app);
  return uninstallAll(host, n);
}

void addFirstRunTask(appServices& as) {
  as.tasks.add([](App&, std::stop_token) {
    autostart a = thisAutostart();
    firstRunSetup(a, configDir(), testCopy(), installedCopy(selfExecutable(), installDir(envOr("LOCALAPPDATA"))));
  });
}

void useInstall(startupServices& s, std::shared_ptr<agentUpkeep> upkeep,
                std::function<std::unique_ptr<App>(Config cfg, int port, int uiPort)> newUninstallApp) {
  s.maybeInstall = [](const std::vector<std::string>& args, int* code) {
    installNeeds n;
    n.self = selfExecutable();
    n.localAppData = envOr("LOCALAPPDATA");
    n.version = agentVersion;
    n.askInstall = askInstall;
    n.showInstallError = showInstallError;
    n.endInstalledCopy = [](const std::filesystem::path& target) {
      endInstalledCopy(target, envPort("TESMORA_UI_PORT", 47801));
    };
    n.makeDir = [](const std::filesystem::path& dir) -> result<void> {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) return fail("create " + pathUtf8(dir) + ": " + ec.message());
      return {};
    };
    n.copyFile = copyFile;
    n.startMenuShortcut = startMenuShortcut;
    n.startInstalled = [](const std::filesystem::path& target, const std::filesystem::path& dir) {
      detachedSpec d;
      d.exe = pathUtf8(target);
      d.args = {"--first-setup"};
      d.hidden = false;
      d.dir = pathUtf8(dir);
      return startDetached(d);
    };
    n.sleep = sleepFor;
    if (!maybeInstall(args, n)) return false;
    *code = 0;
    return true;
  };

  s.finishUninstall = [](const std::vector<std::string>& values) {
    finishNeeds n;
    n.places = placesOfThisUser();
    n.waitForProcess = waitForProcessEnd;
    n.removeTree = removeTreeNoFollow;
    n.isProgramCopy = [self = selfExecutable()](const std::filesystem::path& p) { return sameBytes(p, self); };
    n.sleep = sleepFor;
    return finishUninstall(values, n);
  };

  s.runUninstallCommand = [upkeep, newUninstallApp, exit = s.exitProcess](uint16_t uiPort) {
    uninstallCommandNeeds n;
    n.confirm = confirmUninstall;
    n.alreadyRunning = alreadyRunning;
    n.askAgent = [](uint16_t port, std::chrono::seconds limit) -> std::optional<int> {
      httpClientRequest req;
      req.method = "POST";
      req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/uninstall";
      req.headers.set("X-Tesmora", "1");
      req.headers.set("Content-Type", "application/json");
      req.body = "{}";
      req.timeout = limit;
      auto r = httpDo(req);
      if (!r) return std::nullopt;
      return r->status;
    };
    n.uninstallHere = [&]() -> result<std::string> {
      auto app = newUninstallApp(loadConfig(), envPort("TESMORA_PORT", 47800), uiPort);
      return uninstallApp(*app, *upkeep, exit);
    };
    n.sleep = sleepFor;
    return runUninstallCommand(uiPort, n);
  };

  s.registerUninstaller = [](std::stop_token) {
    if (testCopy()) return;
    registerAtStart(*userRegistry(), selfExecutable(), installDir(envOr("LOCALAPPDATA")), agentVersion);
  };
}

}  // namespace kv
