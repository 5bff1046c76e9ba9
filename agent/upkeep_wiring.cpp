#include "agent/upkeep_wiring.h"

#include <chrono>

#include "base/configdir.h"
#include "base/env.h"
#include "base/selfexe.h"
#include "core/secrets.h"
#include "panel/window.h"
#include "streamhost/mediatools.h"
#include "streamhost/mediatools_sys.h"
#include "upkeep/elevate.h"
#include "upkeep/netdrives.h"
#include "upkeep/sharing.h"
#include "upkeep/updater.h"
#include "upkeep/updates.h"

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
  upkeepForPanel(std::shared_ptr<sharing> s, std::shared_ptr<updates> u, std::shared_ptr<updater> i)
      : s_(std::move(s)), u_(std::move(u)), i_(std::move(i)) {}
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
  std::string peekUpdate(App& app) override {
    appUpdatePeer p(app);
    return u_->peekUpdate(p);
  }
  std::string peekedUpdate() override { return u_->peekedUpdate(); }
  std::string availableUpdate() override { return u_->availableUpdate(); }
  // The panel's answer cannot say when it went out; the installer then
  // waits its longest before the process ends.
  result<std::string> beginUpdate(App& app) override { return i_->beginUpdate(app); }

 private:
  std::shared_ptr<sharing> s_;
  std::shared_ptr<updates> u_;
  std::shared_ptr<updater> i_;
};

// The peer side's page-file fix runs through the runner.
class upkeepHandlers final : public upkeepService {
 public:
  upkeepHandlers(std::shared_ptr<elevator> r, std::shared_ptr<updates> u) : r_(std::move(r)), u_(std::move(u)) {}
  result<void> runElevatedNow(const std::string& body) override { return r_->runElevatedNow(body); }
  httpResponse hUpdateArtifact(App& app, httpRequest& req, httpExchange& ex) override {
    appUpdatePeer p(app);
    return u_->hUpdateArtifact(p, req, ex);
  }
  result<json> releaseForPeer() override { return releaseJSON(u_->releaseForPeer()); }

 private:
  std::shared_ptr<elevator> r_;
  std::shared_ptr<updates> u_;
};

}  // namespace

agentUpkeep::agentUpkeep(std::function<int()> openStreams, std::function<void(int)> exitProcess) {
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
  // The SYSTEM part comes with the system host; until then the full set-up
  // shares the disks and says the rest can be turned on later.
  n.enableAdminInput = []() -> result<std::string> { return fail("not available on this system"); };
  n.netShare = runNetShare;
  share = std::make_shared<sharing>(runner, std::move(n));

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
  h.upkeep = std::make_shared<upkeepHandlers>(runner, sources);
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

std::shared_ptr<panelUpkeep> agentUpkeep::forPanel() const {
  return std::make_shared<upkeepForPanel>(share, sources, installer);
}

}  // namespace kv
