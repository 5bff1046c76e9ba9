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
#include "base/panelheader.h"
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

result<void> startCleanup();

// The sharing set-up's removal behind the program's one runner. It clears
// the App's credentials once the batch has run, so its host lives as long
// as the whole removal.
class sharingRemoval final : public uninstallSharing {
 public:
  sharingRemoval(std::shared_ptr<elevator> runner, std::shared_ptr<sharing> share, std::shared_ptr<appSharing> app)
      : runner_(std::move(runner)), share_(std::move(share)), app_(std::move(app)) {}
  result<void> elevatedTogether(const std::function<void()>& op) override { return runner_->elevatedTogether(op); }
  bool sharesWereSetUp() override {
    return kv::sharesWereSetUp(shareCredPath(), sharingAccountExists, sharingFirewallGroupExists);
  }
  bool sharingLeftOnSystem() override {
    return kv::sharesWereSetUp({}, sharingAccountExists, sharingFirewallGroupExists);
  }
  result<std::string> runUnsetup() override { return share_->runUnsetup(*app_); }

 private:
  std::shared_ptr<elevator> runner_;
  std::shared_ptr<sharing> share_;
  std::shared_ptr<appSharing> app_;
};

// What the removal clears of this user's PC, and the agent's end once the
// answer is out.
class removalHere final : public uninstallSystem {
 public:
  removalHere(App& app, std::function<void(int)> exit, std::shared_ptr<agentDisplay> display)
      : app_(app), exit_(std::move(exit)), display_(std::move(display)) {}
  result<void> deleteSecret() override { return saveSecret(""); }
  result<void> setAutostart(bool on) override { return switchAutostart(on); }
  void restoreDisplay() override { display_->get()->restoreDisplayAtStart(); }
  result<void> startCleanup() override { return kv::startCleanup(); }
  void markStoppedOnPurpose() override { (void)kv::markStoppedOnPurpose(); }
  void exitSoon() override {
    app_.messageTasks().spawn([exit = exit_] {
      sleepFor(std::chrono::milliseconds(400));
      exit(0);
    });
  }

 private:
  App& app_;
  std::function<void(int)> exit_;
  std::shared_ptr<agentDisplay> display_;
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

// The --uninstall mode: the user's answer, the running agent on the panel
// port, and a removal from this process over an App of its own.
class uninstallCommandHere final : public uninstallCommandHost {
 public:
  using appMaker = std::function<std::unique_ptr<App>(Config cfg, int port, int uiPort)>;
  uninstallCommandHere(uint16_t uiPort, std::shared_ptr<agentUpkeep> upkeep, appMaker newApp,
                       std::function<void(int)> exit)
      : uiPort_(uiPort), upkeep_(std::move(upkeep)), newApp_(std::move(newApp)), exit_(std::move(exit)) {}
  bool confirm() override { return confirmUninstall(); }
  bool alreadyRunning(uint16_t uiPort) override { return kv::alreadyRunning(uiPort); }
  std::optional<int> askAgent(uint16_t port, std::chrono::seconds limit) override {
    auto r = panelPost(port, "/api/uninstall", limit);
    if (!r) return std::nullopt;
    return r->status;
  }
  result<std::string> uninstallHere() override {
    auto app = newApp_(loadConfig(), envPort("TESMORA_PORT", 47800), uiPort_);
    return uninstallApp(*app, *upkeep_, exit_);
  }

 private:
  uint16_t uiPort_;
  std::shared_ptr<agentUpkeep> upkeep_;
  appMaker newApp_;
  std::function<void(int)> exit_;
};

}  // namespace

bool autostartOn() { return thisAutostart().getAutostart(); }

result<void> switchAutostart(bool on) { return thisAutostart().setAutostart(on); }

result<std::string> uninstallApp(App& app, const agentUpkeep& upkeep, const std::function<void(int)>& exit) {
  sharingRemoval shares(upkeep.runner, upkeep.share, std::make_shared<appSharing>(app));
  systemHostPart system(upkeep.systemHost->forPanel(upkeep.runner));
  removalHere pc(app, exit, upkeep.systemHost->display);
  appUninstallHost host(app);
  return uninstallAll(host, shares, system, pc);
}

void addFirstRunTask(appServices& as) {
  as.tasks.add([](App&, std::stop_token) {
    autostart a = thisAutostart();
    firstRunSetup(a, configDir(), testCopy(), installedCopy(selfExecutable(), installDir(envOr("LOCALAPPDATA"))));
  });
}

bool offerInstallMode(const std::vector<std::string>& args, int* exitCode) {
  installNeeds n{selfExecutable(), envOr("LOCALAPPDATA"), agentVersion};
  auto sys = systemInstall(envPort("TESMORA_UI_PORT", 47801));
  if (!maybeInstall(args, n, *sys, systemClock())) return false;
  *exitCode = 0;
  return true;
}

int finishUninstallMode(const std::vector<std::string>& values) {
  return finishUninstall(values, placesOfThisUser(), *systemCleanup(selfExecutable()), systemClock());
}

int uninstallCommandMode(uint16_t uiPort, std::shared_ptr<agentUpkeep> upkeep,
                         std::function<std::unique_ptr<App>(Config cfg, int port, int uiPort)> newUninstallApp,
                         std::function<void(int)> exit) {
  uninstallCommandHere n(uiPort, std::move(upkeep), std::move(newUninstallApp), std::move(exit));
  return runUninstallCommand(uiPort, n, systemClock());
}

void registerUninstallerTask() {
  if (testCopy()) return;
  registerAtStart(*userRegistry(), selfExecutable(), installDir(envOr("LOCALAPPDATA")), agentVersion);
}

}  // namespace kv
