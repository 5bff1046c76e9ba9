// The app-window machinery of one agent process, made once at start and
// handed to whoever needs it: the system's window facts and actions, the
// executable cache and scan lock, the opaque-margin cache and the record of
// windows made topmost.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "appwindows/chrome.h"
#include "appwindows/classify.h"
#include "appwindows/opaque.h"
#include "appwindows/topmost.h"
#include "appwindows/windowfacts.h"

namespace kv {

// Where ffmpeg is, for measuring the margins of flyouts.
class ffmpegLocator {
 public:
  virtual ~ffmpegLocator() = default;
  // Empty when there is none (then no margins are measured).
  virtual std::string ffmpegPath() = 0;
};

// Where there is no ffmpeg.
class ffmpegLocatorNotBuilt final : public ffmpegLocator {
 public:
  std::string ffmpegPath() override { return ""; }
};

// The system pieces and neighbours a desk is made of; none of them is null.
struct deskParts {
  std::unique_ptr<windowFacts> facts;
  // The window actions, with whatever reach to elevated windows the caller
  // puts around the system's.
  std::unique_ptr<windowActions> actions;
  std::shared_ptr<chromeSystem> chrome;
  std::shared_ptr<ffmpegLocator> ffmpeg = std::make_shared<ffmpegLocatorNotBuilt>();
  std::shared_ptr<const openHelperCheck> openHelper = std::make_shared<openHelperNotBuilt>();
  std::shared_ptr<macAppStreams> streams = std::make_shared<macAppStreamsNotBuilt>();
};

class appWindowsDesk {
 public:
  // settings: the settings folder, where "topmost" and the desktop chrome's
  // markers are kept.
  appWindowsDesk(const std::filesystem::path& settings, deskParts parts);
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
