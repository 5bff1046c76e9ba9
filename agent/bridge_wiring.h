// The desktop bridge of the agent process: its clipboard, file and opening
// parts, made once, and what each piece of the agent is handed of them.
#pragma once

#include <memory>
#include <string>

#include "core/app.h"
#include "panel/seams.h"

namespace kv {

struct agentDrags;
class appWindowsDesk;
class clipBridge;
class fileBridge;
class openBridge;
class openHelperLaunches;
class openWindows;
class shellHost;

// The window classifier over the desk as opening a file for the Mac asks it.
std::shared_ptr<openWindows> openWindowsOver(std::shared_ptr<appWindowsDesk> desk);

struct agentBridge {
  agentBridge();
  std::shared_ptr<clipBridge> clip;
  std::shared_ptr<fileBridge> files;
  // Programs started through the open helper, which the window scan asks.
  std::shared_ptr<openHelperLaunches> launches;
  std::shared_ptr<openBridge> open;  // made with the desk

  // The peer side (routes and kinds, the Mac's terminal, drops and drag-outs among them) and the
  // clipboard sync task; the opening part over the app-window desk.
  void wireApp(appServices& as, peerServices& h, const std::shared_ptr<appWindowsDesk>& desk,
               const std::shared_ptr<shellHost>& shell, const std::shared_ptr<agentDrags>& drags);
  // The panel's side: the terminal, picture, clipboard-history, copy, send,
  // received and reveal routes.
  std::shared_ptr<panelBridge> forPanel(App& app, std::shared_ptr<shellHost> shell) const;
};

}  // namespace kv
