#include "agent/upkeep_wiring.h"

#include <chrono>

#include "agent/install_wiring.h"
#include "agent/systemhost_wiring.h"

#include "base/configdir.h"
#include "base/env.h"
#include "base/selfexe.h"
#include "base/username.h"
#include "core/config_sys.h"
#include "core/release.h"
#include "core/secrets.h"
#include "panel/apps.h"
#include "panel/devicecontrol.h"
#include "panel/window.h"
#include "streamhost/mediafetch.h"
#include "streamhost/mediatools.h"
#include "streamhost/mediatools_sys.h"
#include "systemhost/hostpaths.h"
#include "upkeep/doctor.h"
#include "upkeep/elevate.h"
#include "upkeep/memory.h"
#include "upkeep/netdrives.h"
#include "upkeep/remotecare.h"
#include "upkeep/sharing.h"

namespace kv {
namespace {

std::string pathText(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

// The App as the sharing set-up changes it.
class appSharingHost final : public sharingHost {
 public:
  explicit appSharingHost(App& app) : app_(app) {}
  int peerPort() override { return app_.snapshot().port; }
  void setShareCred(const std::string& user, const std::string& pass) override { app_.setShareCred(user, pass); }

 private:
  App& app_;
};

class upkeepForPanel final : public panelUpkeepNotBuilt {
 public:
  upkeepForPanel(const agentUpkeep& up, std::unique_ptr<doctor> d, std::function<void(int)> exit)
      : up_(up), s_(up.share), d_(std::move(d)), exit_(std::move(exit)) {}
  result<std::string> runSetup(App& app) override {
    appSharingHost h(app);
    return s_->runSetup(h);
  }
  result<std::string> runUnsetup(App& app) override {
    appSharingHost h(app);
    return s_->runUnsetup(h);
  }
  result<std::string> setupEverything(App& app) override {
    appSharingHost h(app);
    return s_->setupEverything(h);
  }
  bool setupApproved() override { return s_->setupApproved(); }
  std::string setupStep() override { return s_->setupStep(); }
  int setupStepCount() override { return s_->setupStepCount(); }
  result<json> runDoctor() override { return doctorJSON(d_->runDoctor()); }
  result<std::string> doctorFix(const std::string& action) override { return d_->doctorFix(action); }
  bool autostart() override { return autostartOn(); }
  result<void> setAutostart(bool on) override { return switchAutostart(on); }
  result<std::string> uninstall(App& app) override { return uninstallApp(app, up_, exit_); }

 private:
  agentUpkeep up_;
  std::shared_ptr<sharing> s_;
  std::unique_ptr<doctor> d_;
  std::function<void(int)> exit_;
};

}  // namespace

agentUpkeep::agentUpkeep() {
  runner = std::make_shared<elevator>(elevateFiles{configDir()}, systemElevatedShell());
  // A script a crashed run left behind may hold a password.
  runner->removeLeftoverScript();
  sharingNeeds n;
  n.currentUserFull = [] { return currentUserFull(); };
  n.exePath = [] { return pathText(selfExecutable()); };
  n.homeFolder = [] { return userHomeFolder(); };
  n.loadShareCred = [] { return loadShareCred(); };
  n.saveShareCred = [](const std::string& u, const std::string& p) { return saveShareCred(u, p); };
  n.ownFFmpegReady = [] { return systemMediaTool().ownFFmpegReady(); };
  // The SYSTEM part's install, collected into the full set-up's batch.
  n.enableAdminInput = [admin = agentSystemHost::process()->forPanel(runner)] { return admin->enableAdminInput(); };
  n.netShare = runNetShare;
  share = std::make_shared<sharing>(runner, std::move(n));
  memory = std::make_shared<memoryFixer>(runner);
}

std::shared_ptr<elevation> agentUpkeep::elevationForOthers() const { return runner; }

void agentUpkeep::wireApp(appServices& as, peerServices& h) const {
  std::weak_ptr<sharing> w = share;
  as.drv = systemNetDrives([w] {
    auto s = w.lock();
    return s ? s->localShares() : std::vector<Share>{};
  });
  as.loadSecret = [] { return loadSecret(); };
  as.loadShareCred = [] { return loadShareCred(); };
  h.upkeep = std::make_shared<upkeepPeerService>(runner, memory);
}

std::shared_ptr<panelUpkeep> agentUpkeep::forPanel(App& app, std::shared_ptr<panelApps> apps,
                                                  std::function<void(int)> exit) const {
  doctorNeeds n;
  n.fixVirtualMemory = [m = memory] { return m->fixVirtualMemory(); };
  n.wakePeer = [](const std::vector<std::string>& macs) { return wakePeer(macs); };
  App* a = &app;
  n.remoteApp = [a, apps](const std::string& name) { startRemoteApp(*a, apps, name); };
  return std::make_shared<upkeepForPanel>(*this, std::make_unique<doctor>(app, std::move(n)), std::move(exit));
}

std::shared_ptr<supportCommandService> agentUpkeep::support(std::shared_ptr<heartbeatStreamSource> streams,
                                                            std::function<void(int)> exitProcess) const {
  remoteCareNeeds n;
  n.streams = std::move(streams);
  n.hostToken = [] { return hostToken(); };
  n.exitProcess = std::move(exitProcess);
  n.fetchFFmpeg = [] {
    mediaFetch f;
    f.release = [] { return serverRelease(); };
    return fetchFFmpeg(f);
  };
  n.bundledFFmpeg = [] { return pathText(bundledFFmpeg(ffmpegPlaces::fromEnv())); };
  n.ffmpegPath = [] { return systemMediaTool().ffmpegPath(); };
  n.hostName = [] { return systemHostName(); };
  n.secrets = [] {
    std::vector<std::string> v{loadSecret()};
    v.push_back(loadShareCred().second);
    return v;
  };
  // Updates start through the updater once it is part of this build.
  return std::make_shared<remoteCare>(std::move(n));
}

}  // namespace kv
