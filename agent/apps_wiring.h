// The app catalog, the Start menu and tray apps, and games and game mode of
// the agent process, over its desk: what the Mac's app messages, the panel's
// Apps view and game-mode switch, and the stream host's game checks reach.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "appwindows/watcher.h"
#include "core/app.h"
#include "core/handlers.h"
#include "panel/seams.h"

namespace kv {

class appWindowsDesk;
class agentStreams;
class gameWindows;
class gameMode;
struct agentSystemHost;

class agentApps {
 public:
  // systemHost ends what this agent can't (an elevated program).
  explicit agentApps(std::shared_ptr<agentSystemHost> systemHost);
  ~agentApps();
  agentApps(const agentApps&) = delete;
  agentApps& operator=(const agentApps&) = delete;

  // Made once, when the App's desk is; later calls keep the first.
  void make(const std::shared_ptr<appWindowsDesk>& desk, const std::shared_ptr<agentStreams>& streams);

  // The Mac's app catalog messages.
  std::shared_ptr<appWindowsService> service();
  // The panel's app names, games and game-mode switch.
  std::shared_ptr<panelApps> forPanel();
  // The game lookups and the game-mode flag the stream host checks.
  std::shared_ptr<gameWindows> games();
  std::shared_ptr<gameMode> mode();
  // How an app stream starts its app when it is not running.
  std::shared_ptr<appLauncher> launchers();
  // The game watcher and the game-mode detector, as App tasks.
  void addTasks(appServices& as);
  // What game mode runs to end every Mac window's stream; set before make.
  void useMacViewerCancel(std::function<void()> cancel);

  struct parts;

 private:
  std::mutex mu_;
  std::shared_ptr<parts> p_;
  std::function<void()> cancelMac_;
  std::shared_ptr<agentSystemHost> systemHost_;
};

}  // namespace kv
