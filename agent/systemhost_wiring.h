// The SYSTEM part as the agent's subsystems see it: the host client, the
// elevation checks and the admin-input switch, made once per process; and
// the two SYSTEM process modes.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "agent/display_wiring.h"
#include "appwindows/windowfacts.h"
#include "core/config.h"
#include "core/elevation.h"
#include "core/replayguard.h"
#include "panel/seams.h"
#include "streamhost/seams.h"

namespace kv {

class App;
class hostClient;
class elevationChecks;

struct agentSystemHost : std::enable_shared_from_this<agentSystemHost> {
  std::shared_ptr<hostClient> client;
  std::shared_ptr<elevationChecks> checks;
  // The process's display code, which the stream host's view switches.
  std::shared_ptr<agentDisplay> display;

  // A client of the installed host; the wiring makes one per process and
  // hands it to each part that reaches the host.
  static std::shared_ptr<agentSystemHost> make(std::shared_ptr<agentDisplay> display);

  // The stream host's view: the host's input, video and elevation checks,
  // and the process's virtual display with the stream's own inputs. The
  // sign-in host's serves whole-desktop streams on the screen's own display.
  std::shared_ptr<systemHostServices> forStreams(streamDisplayInputs display, bool signIn = false);
  // The panel's view; the install and removal run through the runner.
  std::shared_ptr<panelSystemHost> forPanel(std::shared_ptr<elevation> runner);
  // Ends a process through the host ("kill"); false when it did not.
  bool hostKill(uint32_t pid, const std::string& exe);
  // The desk's window actions, with elevated windows moved and shown
  // through the host.
  std::unique_ptr<windowActions> withFallback(std::unique_ptr<windowActions> local);
};

int runSystemLauncherMode();
int runSystemHostMode();
// The agent's registration with the host, for the life of the agent.
void registerWithHostTask(const agentSystemHost& host, std::stop_token stop);
// The sign-in host over the App that makeApp puts together.
// The agent's replay files: its own in the settings folder, and the sign-in
// host's in the host data folder, read only.
replayFiles agentReplayFiles();

int runSignInHostMode(const std::string& folder,
                      std::function<std::unique_ptr<App>(Config cfg, int port, int uiPort)> makeApp);

}  // namespace kv
