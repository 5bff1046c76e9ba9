#include "agent/upkeep_wiring.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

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

// The App as the updates reach it: its paired Mac, its panel's port and its
// message tasks.
class appUpdates final : public updaterHost {
 public:
  explicit appUpdates(App& app) : app_(app), peer_(app) {}
  App& app() const { return app_; }
  updatePeer& peer() override { return peer_; }
  int uiPort() override { return app_.snapshot().uiPort; }
  void spawn(std::function<void()> task) override { app_.messageTasks().spawn(std::move(task)); }

 private:
  App& app_;
  appUpdatePeer peer_;
};

}  // namespace

// Each App's adapter, made once. A process has one App at a time; one made
// later at the same place is the same kind of object and is served by the
// adapter already there.
class appUpdateSides {
 public:
  updaterHost& of(App& app) {
    std::lock_guard lk(mu_);
    for (auto& a : made_)
      if (&a->app() == &app) return *a;
    made_.push_back(std::make_unique<appUpdates>(app));
    return *made_.back();
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<appUpdates>> made_;
};

namespace {

// The media tool and the SYSTEM part as the full set-up reaches them.
class sharingNeighboursHere final : public sharingNeighbours {
 public:
  explicit sharingNeighboursHere(std::shared_ptr<panelSystemHost> admin) : admin_(std::move(admin)) {}
  bool ownFFmpegReady() override { return systemMediaTool().ownFFmpegReady(); }
  result<std::string> enableAdminInput() override { return admin_->enableAdminInput(); }
  bool systemHostAnswers() override { return admin_->hostState().reached; }

 private:
  std::shared_ptr<panelSystemHost> admin_;
};

// The doctor's page-file measure and fix, the wake-up, and the panel's
// window mode for reopening apps on the Mac.
class doctorHelpersHere final : public doctorHelpers {
 public:
  doctorHelpersHere(App& app, std::shared_ptr<memoryFixer> memory, std::shared_ptr<remoteFeatureState> remote,
                    std::shared_ptr<panelApps> apps)
      : app_(app), memory_(std::move(memory)), remote_(std::move(remote)), apps_(std::move(apps)) {}
  memoryVerdict memoryHealth() override { return kv::memoryHealth(); }
  result<void> fixVirtualMemory() override { return memory_->fixVirtualMemory(); }
  result<void> wakePeer(const std::vector<std::string>& macs) override { return kv::wakePeer(macs); }
  std::string appSet() override { return remote_->appSet(); }
  void remoteApp(const std::string& name) override { startRemoteApp(app_, remote_, apps_, name); }

 private:
  App& app_;
  std::shared_ptr<memoryFixer> memory_;
  std::shared_ptr<remoteFeatureState> remote_;
  std::shared_ptr<panelApps> apps_;
};

class upkeepForPanel final : public panelUpkeep {
 public:
  upkeepForPanel(App& app, const agentUpkeep& up, std::unique_ptr<doctor> d, std::function<void(int)> exit)
      : up_(up),
        s_(up.share),
        u_(up.sources),
        i_(up.installer),
        d_(std::move(d)),
        exit_(std::move(exit)),
        app_(up.updatesOf(app)) {}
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
  std::string peekUpdate(App&) override { return u_->peekUpdate(app_.peer()); }
  std::string peekedUpdate() override { return u_->peekedUpdate(); }
  std::string availableUpdate() override { return u_->availableUpdate(); }
  result<std::string> beginUpdate(App&) override { return i_->beginUpdate(app_); }
  void updateAnswered() override { i_->answered(); }

 private:
  agentUpkeep up_;
  std::shared_ptr<sharing> s_;
  std::shared_ptr<updates> u_;
  std::shared_ptr<updater> i_;
  std::unique_ptr<doctor> d_;
  std::function<void(int)> exit_;
  updaterHost& app_;
};

// The peer side: the page-file health and fix, the elevated run, and the
// updates the Mac fetches from here.
class upkeepForPeer final : public upkeepService {
 public:
  upkeepForPeer(std::shared_ptr<upkeepPeerService> m, std::shared_ptr<updates> u, std::shared_ptr<appUpdateSides> sides)
      : m_(std::move(m)), u_(std::move(u)), sides_(std::move(sides)) {}
  result<json> memoryHealth() override { return m_->memoryHealth(); }
  result<void> runElevatedNow(const std::string& body) override { return m_->runElevatedNow(body); }
  result<void> fixVirtualMemory() override { return m_->fixVirtualMemory(); }
  bool memoryFixBusy() override { return m_->memoryFixBusy(); }
  httpResponse hUpdateArtifact(App& app, httpRequest& req, httpExchange& ex) override {
    return u_->hUpdateArtifact(sides_->of(app).peer(), req, ex);
  }
  result<json> releaseForPeer() override { return releaseJSON(u_->releaseForPeer()); }

 private:
  std::shared_ptr<upkeepPeerService> m_;
  std::shared_ptr<updates> u_;
  std::shared_ptr<appUpdateSides> sides_;
};

// The support command's update: the process ends once the command's result
// has been reported (the updater waits at most its own limit for that).
class updaterForSupport final : public supportUpdater {
 public:
  updaterForSupport(std::shared_ptr<updater> i, std::shared_ptr<appUpdateSides> sides)
      : i_(std::move(i)), sides_(std::move(sides)) {}
  result<std::string> beginUpdate(App& app, const std::function<void()>& beforeExit) override {
    auto v = i_->beginUpdate(sides_->of(app));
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
  std::shared_ptr<appUpdateSides> sides_;
};

// The support commands' account service, SYSTEM part, PC name, secrets and
// the process's end.
class supportHere final : public supportHost {
 public:
  explicit supportHere(std::function<void(int)> exit) : exit_(std::move(exit)) {}
  result<json> report(const std::string& path, const json& body, const std::string& token) override {
    return accountPost(path, body, token);
  }
  std::string hostToken() override { return kv::hostToken(); }
  std::string hostName() override { return systemHostName(); }
  std::vector<std::string> secrets() override {
    std::vector<std::string> v{loadSecret()};
    v.push_back(loadShareCred().second);
    return v;
  }
  void exitProcess(int code) override { exit_(code); }

 private:
  std::function<void(int)> exit_;
};

// The media tools fetched again from the release and found as the streams
// find them.
class supportMediaHere final : public supportMediaTools {
 public:
  explicit supportMediaHere(std::shared_ptr<mediaFetcher> fetcher) : fetcher_(std::move(fetcher)) {}
  result<void> fetchFFmpeg() override {
    mediaFetch f;
    f.release = [] { return serverRelease(); };
    return fetcher_->fetchFFmpeg(f);
  }
  std::string bundledFFmpeg() override { return pathUtf8(kv::bundledFFmpeg(ffmpegPlaces::fromEnv())); }
  std::string ffmpegPath() override { return systemMediaTool().ffmpegPath(); }

 private:
  std::shared_ptr<mediaFetcher> fetcher_;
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
    : systemHost(std::move(host)), appSides(std::make_shared<appUpdateSides>()) {
  runner = std::make_shared<elevator>(elevateFiles{configDir()}, systemElevatedShell(), systemClock());
  // A script a crashed run left behind may hold a password.
  runner->removeLeftoverScript();
  // The SYSTEM part's install, collected into the full set-up's batch.
  auto admin = systemHost->forPanel(runner);
  share =
      std::make_shared<sharing>(runner, systemSharing(), std::make_shared<sharingNeighboursHere>(admin), systemClock());
  memory = std::make_shared<memoryFixer>(runner);

  std::filesystem::path exe = selfExecutable();
  sources = std::make_shared<updates>(updateEnv{.settingsDir = configDir(),
                                                .programDir = exe.parent_path(),
                                                .openStreams = std::move(openStreams),
                                                .clock = systemClock()});
  installer = std::make_shared<updater>(sources, systemUpdater(std::move(exitProcess)), systemClock());
  // Plan folders of earlier updates: the newest stays for the user to look into.
  if (!exe.empty()) removeOldPlanFolders(exe.parent_path());
}

std::shared_ptr<elevation> agentUpkeep::elevationForOthers() const { return runner; }

updaterHost& agentUpkeep::updatesOf(App& app) const { return appSides->of(app); }

void agentUpkeep::wireApp(appServices& as, peerServices& h) const {
  std::weak_ptr<sharing> w = share;
  as.drv = systemNetDrives([w] {
    auto s = w.lock();
    return s ? s->localShares() : std::vector<Share>{};
  });
  h.upkeep = std::make_shared<upkeepForPeer>(std::make_shared<upkeepPeerService>(runner, memory), sources, appSides);
  as.tasks.add([u = sources, i = installer, sides = appSides](App& app, std::stop_token stop) {
    updaterHost& a = sides->of(app);
    u->updateLoop(
        [&]() -> result<std::string> {
          auto v = i->beginUpdate(a);
          // Nobody waits for this answer.
          if (v && !v->empty()) i->answered();
          return v;
        },
        stop);
  });
}

void agentUpkeep::updateWatch(App& app, std::stop_token stop) const {
  sources->updateWatch(updatesOf(app).peer(), stop);
}

std::shared_ptr<panelUpkeep> agentUpkeep::forPanel(App& app, std::shared_ptr<remoteFeatureState> remote,
                                                   std::shared_ptr<panelApps> apps,
                                                   std::function<void(int)> exit) const {
  auto helpers = std::make_shared<doctorHelpersHere>(app, memory, std::move(remote), std::move(apps));
  return std::make_shared<upkeepForPanel>(app, *this, std::make_unique<doctor>(app, std::move(helpers)),
                                          std::move(exit));
}

std::shared_ptr<supportCommandService> agentUpkeep::support(std::shared_ptr<heartbeatStreamSource> streams,
                                                            std::shared_ptr<mediaFetcher> media,
                                                            std::function<void(int)> exitProcess) const {
  return std::make_shared<remoteCare>(std::make_shared<supportHere>(std::move(exitProcess)),
                                      std::make_shared<supportMediaHere>(std::move(media)),
                                      std::make_shared<updaterForSupport>(installer, appSides), std::move(streams));
}

}  // namespace kv
