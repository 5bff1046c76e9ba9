#include "agent/upkeep_wiring.h"

#include <chrono>

#include "agent/install_wiring.h"
#include "agent/systemhost_wiring.h"

#include "base/configdir.h"
#include "base/env.h"
#include "base/pathtext.h"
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
#include "upkeep/updater.h"
#include "upkeep/updates.h"

namespace kv {
namespace {

// The App as the sharing set-up changes it.
class appSharingHost final : public sharingHost {
 public:
  explicit appSharingHost(App& app) : app_(app) {}
  int peerPort() override { return app_.snapshot().port; }
  void setShareCred(const std::string& user, const std::string& pass) override { app_.setShareCred(user, pass); }

 private:
  App& app_;
};

class upkeepForPanel final : public panelUpkeep {
 public:
  upkeepForPanel(const agentUpkeep& up, std::unique_ptr<doctor> d, std::function<void(int)> exit)
      : up_(up), s_(up.share), u_(up.sources), i_(up.installer), d_(std::move(d)), exit_(std::move(exit)) {}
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
  std::string peekUpdate(App& app) override {
    appUpdatePeer p(app);
    return u_->peekUpdate(p);
  }
  std::string peekedUpdate() override { return u_->peekedUpdate(); }
  std::string availableUpdate() override { return u_->availableUpdate(); }
  result<std::string> beginUpdate(App& app) override { return i_->beginUpdate(app); }
  void updateAnswered() override { i_->answered(); }

 private:
  agentUpkeep up_;
  std::shared_ptr<sharing> s_;
  std::shared_ptr<updates> u_;
  std::shared_ptr<updater> i_;
  std::unique_ptr<doctor> d_;
  std::function<void(int)> exit_;
};

// The peer side: the page-file health and fix, the elevated run, and the
// updates the Mac fetches from here.
class upkeepForPeer final : public upkeepService {
 public:
  upkeepForPeer(std::shared_ptr<upkeepPeerService> m, std::shared_ptr<updates> u)
      : m_(std::move(m)), u_(std::move(u)) {}
  result<json> memoryHealth() override { return m_->memoryHealth(); }
  result<void> runElevatedNow(const std::string& body) override { return m_->runElevatedNow(body); }
  result<void> fixVirtualMemory() override { return m_->fixVirtualMemory(); }
  bool memoryFixBusy() override { return m_->memoryFixBusy(); }
  httpResponse hUpdateArtifact(App& app, httpRequest& req, httpExchange& ex) override {
    appUpdatePeer p(app);
    return u_->hUpdateArtifact(p, req, ex);
  }
  result<json> releaseForPeer() override { return releaseJSON(u_->releaseForPeer()); }

 private:
  std::shared_ptr<upkeepPeerService> m_;
  std::shared_ptr<updates> u_;
};

// The support command's update: the process ends once the command's result
// has been reported (the updater waits at most its own limit for that).
class updaterForSupport final : public supportUpdater {
 public:
  explicit updaterForSupport(std::shared_ptr<updater> i) : i_(std::move(i)) {}
  result<std::string> beginUpdate(App& app, const std::function<void()>& beforeExit) override {
    auto v = i_->beginUpdate(app);
    if (v && !v->empty()) {
      app.messageTasks().spawn([i = i_, beforeExit] {
        if (beforeExit) beforeExit();
        i->answered();
      });
    }
    return v;
  }

 private:
  std::shared_ptr<updater> i_;
};

}  // namespace

std::shared_ptr<drives> signInHostDrives() {
  return systemNetDrives([] {
    auto out = runNetShare();
    return out ? parseNetShare(*out) : std::vector<Share>{};
  });
}

agentUpkeep::agentUpkeep(std::function<int()> openStreams, std::function<void(int)> exitProcess,
                         std::shared_ptr<agentSystemHost> host)
    : systemHost(std::move(host)) {
  runner = std::make_shared<elevator>(elevateFiles{configDir()}, systemElevatedShell());
  // A script a crashed run left behind may hold a password.
  runner->removeLeftoverScript();
  sharingNeeds n;
  n.currentUserFull = [] { return currentUserFull(); };
  n.exePath = [] { return pathUtf8(selfExecutable()); };
  n.homeFolder = [] { return userHomeFolder(); };
  n.loadShareCred = [] { return loadShareCred(); };
  n.saveShareCred = [](const std::string& u, const std::string& p) { return saveShareCred(u, p); };
  n.ownFFmpegReady = [] { return systemMediaTool().ownFFmpegReady(); };
  // The SYSTEM part's install, collected into the full set-up's batch.
  auto admin = systemHost->forPanel(runner);
  n.enableAdminInput = [admin] { return admin->enableAdminInput(); };
  n.systemHostAnswers = [admin] { return admin->hostState().reached; };
  n.netShare = runNetShare;
  share = std::make_shared<sharing>(runner, std::move(n));
  memory = std::make_shared<memoryFixer>(runner);

  std::filesystem::path exe = selfExecutable();
  updateEnv ue;
  ue.settingsDir = configDir();
  ue.programDir = exe.parent_path();
  ue.openStreams = std::move(openStreams);
  sources = std::make_shared<updates>(std::move(ue));
  updaterEnv ie;
  ie.executable = [] { return selfExecutable(); };
  ie.startRunner = startDetached;
  ie.exitProcess = std::move(exitProcess);
  ie.freeSpace = [](const std::filesystem::path& dir) -> std::optional<uint64_t> {
    std::error_code ec;
    auto s = std::filesystem::space(dir, ec);
    if (ec) return std::nullopt;
    return s.available;
  };
  installer = std::make_shared<updater>(sources, std::move(ie));
  // Plan folders of earlier updates: the newest stays for the user to look into.
  if (!exe.empty()) removeOldPlanFolders(exe.parent_path());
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
  h.upkeep = std::make_shared<upkeepForPeer>(std::make_shared<upkeepPeerService>(runner, memory), sources);
  as.tasks.add([u = sources, i = installer](App& app, std::stop_token stop) {
    u->updateLoop(
        [&]() -> result<std::string> {
          auto v = i->beginUpdate(app);
          // Nobody waits for this answer.
          if (v && !v->empty()) i->answered();
          return v;
        },
        stop);
  });
}

void agentUpkeep::updateWatch(App& app, std::stop_token stop) const {
  appUpdatePeer p(app);
  sources->updateWatch(p, stop);
}

std::shared_ptr<panelUpkeep> agentUpkeep::forPanel(App& app, std::shared_ptr<remoteFeatureState> remote,
                                                   std::shared_ptr<panelApps> apps,
                                                   std::function<void(int)> exit) const {
  doctorNeeds n;
  n.fixVirtualMemory = [m = memory] { return m->fixVirtualMemory(); };
  n.wakePeer = [](const std::vector<std::string>& macs) { return wakePeer(macs); };
  App* a = &app;
  n.appSet = [remote] { return remote->appSet(); };
  n.remoteApp = [a, remote, apps](const std::string& name) { startRemoteApp(*a, remote, apps, name); };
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
  n.bundledFFmpeg = [] { return pathUtf8(bundledFFmpeg(ffmpegPlaces::fromEnv())); };
  n.ffmpegPath = [] { return systemMediaTool().ffmpegPath(); };
  n.hostName = [] { return systemHostName(); };
  n.secrets = [] {
    std::vector<std::string> v{loadSecret()};
    v.push_back(loadShareCred().second);
    return v;
  };
  n.updater = std::make_shared<updaterForSupport>(installer);
  return std::make_shared<remoteCare>(std::move(n));
}

}  // namespace kv
