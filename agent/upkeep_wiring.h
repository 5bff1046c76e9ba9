// Sharing, set-up and upkeep in the agent process: one elevated runner and
// one sharing set-up, made once, and what the App, the peer handlers and the
// panel are handed of them.
#pragma once

#include <functional>
#include <memory>

#include <stop_token>

#include "core/account.h"
#include "core/app.h"
#include "core/drives.h"
#include "core/elevation.h"
#include "panel/seams.h"

namespace kv {

class elevator;
class sharing;
struct agentSystemHost;
class memoryFixer;
class remoteCare;
class updates;
class updater;
class updaterHost;
class appUpdateSides;
class mediaFetcher;

// The sign-in host's drives: the PC's own shares as `net share` lists them,
// the same list the agent's sharing set-up reads. Nothing is mapped there,
// as the sign-in host runs no reconcile.
std::shared_ptr<drives> signInHostDrives();

struct agentUpkeep {
  // openStreams: the stream host's streams now open; exitProcess ends the
  // agent once an update's runner took over.
  // systemHost: the SYSTEM part, whose install the set-up and removal run.
  agentUpkeep(std::function<int()> openStreams, std::function<void(int)> exitProcess,
              std::shared_ptr<agentSystemHost> systemHost);
  std::shared_ptr<agentSystemHost> systemHost;
  std::shared_ptr<elevator> runner;
  std::shared_ptr<sharing> share;
  // The page-file fix, one prompt at a time, for the doctor and the Mac.
  std::shared_ptr<memoryFixer> memory;
  // One set of update sources and one installer per process.
  std::shared_ptr<updates> sources;
  std::shared_ptr<updater> installer;
  // Each App's side of the updates (its paired Mac, its panel's port and its
  // message tasks), made the first time that App is seen.
  std::shared_ptr<appUpdateSides> appSides;

  // The App's side of the updates, the same one for every user of that App.
  updaterHost& updatesOf(App& app) const;

  // The runner as other parts are handed it.
  std::shared_ptr<elevation> elevationForOthers() const;
  // The App's drives; the peer side's elevated run and updates; the
  // account service's update check among the App's tasks.
  void wireApp(appServices& as, peerServices& h) const;
  // The panel's update watch, a start-up task.
  void updateWatch(App& app, std::stop_token stop) const;
  // The panel's set-up, removal, full set-up and progress, the doctor over
  // the App (remote and apps: the panel's, for reopening windows), start
  // with Windows and the uninstall (which ends the process through exit).
  std::shared_ptr<panelUpkeep> forPanel(App& app, std::shared_ptr<remoteFeatureState> remote,
                                        std::shared_ptr<panelApps> apps, std::function<void(int)> exit) const;
  // The support commands of the heartbeat: the stream count for the
  // summary, the process's ffmpeg fetcher and the process's end for a
  // restart.
  std::shared_ptr<supportCommandService> support(std::shared_ptr<heartbeatStreamSource> streams,
                                                 std::shared_ptr<mediaFetcher> media,
                                                 std::function<void(int)> exitProcess) const;
};

}  // namespace kv
