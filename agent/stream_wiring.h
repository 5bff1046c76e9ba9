// The stream host of the agent process and what it is handed: the
// app-window machinery behind its window seams, the system's input, and the
// power actions' and heartbeat's views of it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "appwindows/watcher.h"
#include "core/account.h"
#include "core/app.h"
#include "panel/devicecontrol.h"
#include "panel/seams.h"
#include "streamhost/streamview.h"
#include "streamhost/windowsystem.h"

namespace kv {

class appWindowServices;
class encoderLauncher;
struct agentDrags;
class appWindowsDesk;
class gameMode;
class gameWindows;
class gpuAdapterCache;
class interactiveHints;
class linkBudget;
class linkControl;
class linkPacer;
class mediaTool;
class streamHost;
class windowStreamer;
class windowStreamShared;
struct appWindow;

class windowOpNeighbours;
struct agentSystemHost;

// What the window operations of the app streams reach besides the drags:
// the capture hints and the game-mode flag of mode (none: never paused).
std::shared_ptr<windowOpNeighbours> streamWindowNeighbours(std::shared_ptr<interactiveHints> hints,
                                                           std::shared_ptr<gameMode> mode);

// The agent's one stream host, made when the App is; the account link and
// the process's end come before it and find it here.
class agentStreams final : public heartbeatStreamSource {
 public:
  // systemHost: the SYSTEM part and the virtual display as the host reaches them.
  explicit agentStreams(std::shared_ptr<agentSystemHost> systemHost);

  // Makes the host over the desk (once); later calls give the same one.
  // Game streams and game mode come from the games and the mode given, an
  // app stream's app that is not running is started with the launchers
  // (none: no app is started).
  std::shared_ptr<streamHost> make(const std::shared_ptr<appWindowsDesk> &desk, std::shared_ptr<gameWindows> games = {},
                                   std::shared_ptr<gameMode> mode = {}, std::shared_ptr<appLauncher> launchers = {});
  std::shared_ptr<streamHost> host() const;
  // The host's sessions as its neighbours see them; there from the start.
  streamView &view() const { return *view_; }
  // The file drops and drags the window operations and the reader use;
  // given before make.
  void useDrags(std::shared_ptr<agentDrags> drags);
  // The host serves the sign-in screen (the sign-in host's); given before make.
  void servesSignInScreen();

  streamCount heartbeatStreams() override;
  // The stream parts of the power actions: whether a stream is open, the
  // app streams' count and the wanted display.
  std::shared_ptr<powerStreams> forPower();
  // Every session ends; the PC gets its own display back.
  void stop();
  // An App task that stops the host (made already) when the App stops, so
  // peer handlers holding a session return.
  appTask stopWithApp();
  // The panel's view of the link controller: its budget and the test cap
  // that "/api/debug/link" sets.
  std::shared_ptr<panelLink> linkForPanel() const;

 private:
  std::shared_ptr<windowStreamer> windowStreamsFor(const std::shared_ptr<appWindowsDesk> &desk,
                                                   std::shared_ptr<appWindowServices> apps,
                                                   std::shared_ptr<mediaTool> media, std::shared_ptr<linkPacer> link);

  mutable std::mutex mu_;
  std::shared_ptr<streamHost> host_;
  // The desktop as single-window streams and previews see it.
  std::shared_ptr<windowSystem> windowSystem_{systemWindowSystem()};
  std::shared_ptr<agentDrags> drags_;
  bool signIn_ = false;
  // Made first, so the host's neighbours hold it before the host is made.
  const std::shared_ptr<streamView> view_ = std::make_shared<streamView>();
  // What every stream of the process shares: the link controller and the
  // send budget over it, the Mac's window hints, the single-window streams'
  // common state and the adapter list.
  const std::shared_ptr<linkControl> control_;
  const std::shared_ptr<linkBudget> budget_;
  const std::shared_ptr<interactiveHints> hints_;
  const std::shared_ptr<windowStreamShared> windowShared_;
  const std::shared_ptr<gpuAdapterCache> adapters_;
  // The encoder processes of the desktop and window streams.
  const std::shared_ptr<encoderLauncher> launcher_;
  const std::shared_ptr<agentSystemHost> systemHost_;
};

// Whether the app streams open now show this executable on the Mac (the
// window scan's "shown on Mac"); false before the host is made.
std::function<bool(const std::string &)> shownOnMacBy(const std::shared_ptr<agentStreams> &streams);

}  // namespace kv
