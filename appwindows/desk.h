// The app-window machinery of one agent process, made once at start and
// handed to whoever needs it: the system's window facts and actions, the
// executable cache and scan lock, the opaque-margin cache and the record of
// windows made topmost.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "appwindows/chrome.h"
#include "appwindows/classify.h"
#include "appwindows/opaque.h"
#include "appwindows/topmost.h"
#include "appwindows/windowfacts.h"

namespace kv {

struct deskNeighbours {
  // Where ffmpeg is; empty when there is none (then no margins are measured).
  std::function<std::string()> ffmpegPath;
  scanNeighbours scan;
  // Wraps the system's window actions (the agent puts the SYSTEM host's
  // reach to elevated windows around them); unset keeps them as they are.
  std::function<std::unique_ptr<windowActions>(std::unique_ptr<windowActions>)> wrapActions;
};

class appWindowsDesk {
 public:
  // settings: the settings folder, where "topmost" and the desktop chrome's
  // markers are kept.
  appWindowsDesk(const std::filesystem::path& settings, deskNeighbours n);
  appWindowsDesk(const appWindowsDesk&) = delete;
  appWindowsDesk& operator=(const appWindowsDesk&) = delete;

  windowFacts& facts() { return *facts_; }
  windowActions& actions() { return *actions_; }
  windowScanner& scanner() { return scanner_; }
  opaqueCache& opaque() { return opaque_; }
  topmostFile& topmost() { return topmost_; }
  desktopChrome& chrome() { return chrome_; }

  // Every app's windows, hidden ones left out (the device panel's list).
  std::vector<appWindow> deviceAppWindows() { return scanner_.scanAppWindows("*", false).windows; }

 private:
  std::unique_ptr<windowFacts> facts_;
  std::unique_ptr<windowActions> actions_;
  opaqueCache opaque_;
  windowScanner scanner_;
  topmostFile topmost_;
  desktopChrome chrome_;
};

}  // namespace kv
