// Which top-level windows belong to an app and how each is described in the
// Mac's window list: its kind, visible and outer frame, content rectangle and
// state flags. All of it is decided over the window facts, so the same rules
// run on the real desktop and on a table of fake windows.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "appwindows/opaque.h"
#include "appwindows/windowfacts.h"
#include "base/shellwindows.h"
#include "base/json.h"

namespace kv {

struct appWindow {
  hwnd_t ID = 0;
  int32_t X = 0, Y = 0, W = 0, H = 0;
  hwnd_t Owner = 0;
  std::string Kind;  // "win", "popup", "tool", "menu", "tip"
  std::string Title;
  int32_t CX = 0, CY = 0, CW = 0, CH = 0;
  bool Caption = false;
  bool Min = false;
  bool Hidden = false;
  bool Fit = false;
  bool Zoomed = false;
  bool Full = false;
  std::string Exe;
  uint32_t Pid = 0;
  int32_t FX = 0, FY = 0, FW = 0, FH = 0;
};

// The window-list form: one- to three-letter keys, empty ones left out.
json appWindowJSON(const appWindow& w);

// The match text of a stream request's app header; empty when it names no app.
std::string appModeMatch(std::string_view header);

// The helper processes of Adobe apps.
bool isAdobeDialogProcess(std::string_view exe);

// The programs the open helper was started for lately.
class openHelperCheck {
 public:
  virtual ~openHelperCheck() = default;
  // Whether the helper started the program lately (a lower-case name).
  virtual bool launchedByOpenHelper(std::string_view exe) const = 0;
};

// Where there is no open helper: it started nothing.
class openHelperNotBuilt final : public openHelperCheck {
 public:
  bool launchedByOpenHelper(std::string_view) const override { return false; }
};

// What the Mac's app streams show.
class macAppStreams {
 public:
  virtual ~macAppStreams() = default;
  // Some app stream other than "*" shows the executable.
  virtual bool shownOnMac(const std::string& exe) = 0;
};

// Where there are no app streams: nothing is shown.
class macAppStreamsNotBuilt final : public macAppStreams {
 public:
  bool shownOnMac(const std::string&) override { return false; }
};

// Whether the executable belongs to the comma list of name prefixes.
bool matchesAny(std::string_view exe, std::string_view match, const openHelperCheck& openHelper = openHelperNotBuilt{});

struct scanResult {
  std::vector<appWindow> windows;
  bool running = false;  // some window of the app passed the shell filters
};

// One per process: the executable cache and the window-scan lock live here.
class windowScanner {
 public:
  // openHelper and streams are never null.
  windowScanner(windowFacts& facts, opaqueCache* opaque = nullptr,
                std::shared_ptr<const openHelperCheck> openHelper = std::make_shared<openHelperNotBuilt>(),
                std::shared_ptr<macAppStreams> streams = std::make_shared<macAppStreamsNotBuilt>());

  scanResult scanAppWindows(const std::string& match, bool includeHidden);

  // The executable of another app that came to the foreground, or empty.
  std::string newForegroundApp(const std::string& match, const std::set<hwnd_t>& snapshot, bool recentlyLeft);

  bool fillsMonitorWithoutCaption(hwnd_t w, uint32_t style, const winRect& frame);
  bool invisibleLayered(hwnd_t w);

  // The window-scan lock; the three below must be called with it held.
  std::mutex& scanLock() { return mu_; }
  std::string processExe(uint32_t pid);
  std::string windowExe(hwnd_t w, uint32_t pid);
  bool ownedByApp(hwnd_t owner, std::string_view match);
  // The process ids the executable cache holds for exactly this name.
  std::vector<uint32_t> cachedPidsOf(std::string_view exe) const;

  // The window's executable (takes the lock).
  std::string windowProcess(hwnd_t w);
  // Whether the window is the app's: its executable matches or one of its
  // owners' does (takes the lock).
  bool belongsToApp(hwnd_t w, std::string_view match);

  // Empties the executable cache when it holds more than max names.
  void trimExeCache(std::size_t max);
  std::size_t exeCacheSize();

  windowFacts& facts() { return facts_; }
  bool matches(std::string_view exe, std::string_view match) const { return matchesAny(exe, match, *openHelper_); }

 private:
  struct exeEntry {
    uint64_t started = 0;
    std::string name;
  };
  windowFacts& facts_;
  opaqueCache* opaque_;
  std::shared_ptr<const openHelperCheck> openHelper_;
  std::shared_ptr<macAppStreams> streams_;
  std::mutex mu_;
  std::unordered_map<uint32_t, exeEntry> exes_;
};

}  // namespace kv
