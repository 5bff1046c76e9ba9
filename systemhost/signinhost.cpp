#include "systemhost/signinhost.h"

#include <system_error>
#include <thread>
#include <vector>

#include "base/configdir.h"
#include "base/env.h"
#include "base/http.h"
#include "base/log.h"
#include "core/app.h"
#include "core/peer.h"
#include "systemhost/boot_sys.h"
#include "systemhost/bootkeeper.h"
#include "systemhost/launcher.h"

namespace kv {

bool signInFolderOK(const std::filesystem::path& folder) {
  if (!absolutePath(folder.string())) return false;
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return false;
  if (linkOnPath(folder)) return false;
  auto cfg = folder / "config.json";
  return !std::filesystem::exists(std::filesystem::symlink_status(cfg, ec)) || !linkOnPath(cfg);
}

replayFiles signInReplayFiles(const std::filesystem::path& folder, const std::filesystem::path& dataDir) {
  replayFiles f;
  f.own = dataDir / signInReplayFileName;
  // A file the agent has yet to write may come later; one that is a link is
  // never read.
  auto agents = folder / replayFileName;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(agents, ec)) || !linkOnPath(agents))
    f.others.push_back(agents);
  return f;
}

int runSignInHost(const std::string& folder, const signInHostDeps& d, std::stop_token stop) {
  setupHostLog(d.dataDir, "signin");
  if (!signInFolderOK(folder)) {
    logf("signin: bad settings folder");
    return 0;
  }
  setEnv("TESMORA_HOME", folder);
  configReadOnly = true;
  Config cfg = loadConfig();
  if (!cfg.peer || cfg.pairKey.empty()) {
    logf("signin: this PC is not paired, nothing to serve");
    d.clock.sleepFor(std::chrono::seconds(30), stop);
    return 0;
  }
  std::string device = cfg.deviceName;
  int port = envPort("TESMORA_PORT", 47800);
  std::unique_ptr<App> app = d.makeApp(std::move(cfg), port, agentPanelPort);

  peerServerOptions o{.signInHost = true, .bindAddr = d.bindAddr, .bindTries = d.bindTries, .bindPause = d.bindPause};
  std::unique_ptr<httpServer> server;
  for (int attempt = 1;; attempt++) {
    server = makePeerServer(*app, port, o);
    auto l = server->listen();
    if (!l && o.bindAddr == "::" && l.error().msg.find("in use") == std::string::npos) {
      // A system without IPv6 still serves IPv4.
      peerServerOptions v4 = o;
      v4.bindAddr = "0.0.0.0";
      server = makePeerServer(*app, port, v4);
      l = server->listen();
    }
    if (l) break;
    if (attempt >= o.bindTries) {
      logf("signin: %s", l.error().msg.c_str());
      return 0;
    }
    if (!d.clock.sleepFor(o.bindPause, stop)) return 0;
  }

  std::vector<std::jthread> tasks;
  if (d.discovery) {
    App* a = app.get();
    tasks.emplace_back([a](std::stop_token st) { a->discoveryListen(st); });
    tasks.emplace_back([a](std::stop_token st) { a->discoveryBroadcast(st); });
  }
  logf("signin: serving the sign-in screen for %s on :%d", device.c_str(), port);
  auto served = server->serve(stop);
  logf("signin: %s", served ? "stopped" : served.error().msg.c_str());
  for (auto& t : tasks) t.request_stop();
  tasks.clear();
  return 0;
}

}  // namespace kv
