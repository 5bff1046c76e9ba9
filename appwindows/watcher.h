// The app stream's window watcher: on a 16 ms tick it rescans the app's
// windows and keeps the Mac's picture of the app current — the window list
// ("L") whenever it changed, previews ("J") of dialogs, menus and popups,
// flickering transients held back, hidden and closed windows kept as
// minimised, the app started or restored once, and new windows fitted.
//
// appWatchCore holds the decisions: it takes one tick's input (the time, the
// scan, the session's state) and answers with the actions to take, so its
// timelines run in tests without a clock. runAppWatcher drives it on a
// ticker and carries the actions out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "appwindows/classify.h"
#include "appwindows/windowfacts.h"
#include "appwindows/windowops.h"
#include "base/rect.h"
#include "base/tasks.h"

namespace kv {

// FNV-1a, 64 bits: tells a changed preview picture from the one sent.
uint64_t fnv1a64(std::string_view bytes);

// The outer rectangle that puts the visible frame exactly on the Mac work
// area, borders kept; nothing when the area is empty, the frame does not
// overlap it or already equals it.
std::optional<winRect> fitToMacArea(const winRect& visible, const winRect& outer, const winRect& area);
// The outer rectangle that brings the visible frame inside the work area
// (shrunk to it where larger); nothing when it is inside already.
std::optional<winRect> fitIntoWorkArea(const winRect& visible, const winRect& outer, const winRect& work);

// The list's stand-in for the secure desktop.
appWindow securePseudoWindow(const winRect& virtualScreen);

struct previewResult {
  hwnd_t id = 0;
  std::string data;  // the "J" payload; empty when no picture could be made
};

// One tick's view of the session and the stream host.
struct watchInput {
  steadyTime now{};
  hwnd_t foreground = 0;
  scanResult scan;
  bool dragging = false;            // some app stream's Mac-side left button is down
  bool otherViewerFocused = false;  // another session's viewer has the Mac's focus
  bool legacyWindowUI = false;
  bool gameSession = false;  // this session streams a native game
  hwnd_t gameTarget = 0;     // its game window now
  bool secure = false;       // the session shows a secure desktop
  bool ownsDesktop = false;  // asked only while secure
  bool gameCapture = false;  // game streaming captures a window now
  winRect macWorkArea;
  // Takes the Mac's close request of a window out; its time when there was one.
  std::function<std::optional<steadyTime>(hwnd_t)> takeCloseRequest;
  // The window has a stream of its own that makes pictures.
  std::function<bool(hwnd_t)> streamedWindow;
  // The running preview's result, when it has come.
  std::optional<previewResult> preview;
};

enum class topmostAction { none, apply, restore };

struct windowPlacement {
  hwnd_t id = 0;
  winRect outer;
};

struct previewSend {
  hwnd_t id = 0;
  std::string payload;
  uint64_t hash = 0;
};

// What one tick asks to be done, in this order.
struct watchActions {
  std::optional<hwnd_t> gameTarget;  // store in the session
  topmostAction topmost = topmostAction::none;
  std::vector<appWindow> topmostList;
  std::optional<hwnd_t> restoreMinimised;  // ShowWindow(SW_RESTORE)
  std::vector<windowPlacement> placements;
  bool restoreApp = false;  // restoreAppWindow(match)
  bool launchApp = false;
  std::vector<hwnd_t> raise;
  bool needsDesktopRegion = false;
  std::optional<std::string> list;  // the "L" JSON, when it changed
  std::optional<previewSend> sendPreview;
  bool abandonPreview = false;
  std::optional<appWindow> startPreview;
  std::vector<std::string> logs;
};

class appWatchCore {
 public:
  // match: trimmed and lower case, not empty. snapshot: every window the
  // scan of "*" listed at the start (empty for "*").
  appWatchCore(windowScanner& scan, std::string match, bool reconnect, steadyTime start, std::set<hwnd_t> snapshot);

  // Whether this tick scans: always while the app is in front or the
  // foreground changed, else at least every 48 ms.
  bool scanDue(steadyTime now, hwnd_t foreground);
  watchActions tick(watchInput in);
  // The preview of sendPreview went onto the controls queue.
  void previewQueued(hwnd_t id, uint64_t hash) { sentHash_[id] = hash; }

  const std::string& match() const { return match_; }

 private:
  struct closedWindow {
    appWindow win;
    steadyTime at{};
  };
  struct runningPreview {
    hwnd_t id = 0;
    steadyTime started{};
  };

  bool isApp(hwnd_t w);
  void freeze(std::vector<appWindow>& list);
  void keepVanished(const watchInput& in, std::vector<appWindow>& list, std::map<hwnd_t, appWindow>& main, bool frozen);
  void keepClosed(steadyTime now, std::vector<appWindow>& list, std::map<hwnd_t, appWindow>& main, watchActions& out);
  void fitNewWindows(const std::vector<appWindow>& list, const watchInput& in, watchActions& out);
  void checkNewApp(const watchInput& in);
  std::vector<appWindow> filterFlicker(steadyTime now, std::vector<appWindow> list);
  void previews(const watchInput& in, const std::vector<appWindow>& list, watchActions& out);
  bool dialogClass(hwnd_t w);

  windowScanner& scan_;
  windowFacts& facts_;
  const std::string match_;
  const bool star_, native_, reconnect_;
  const steadyTime start_;
  const std::set<hwnd_t> snapshot_;

  std::map<hwnd_t, appWindow> prevMain_;
  std::map<hwnd_t, closedWindow> closed_;
  std::map<hwnd_t, int> flicker_;
  std::map<hwnd_t, appWindow> lastSeen_;
  std::set<hwnd_t> raised_;
  std::map<hwnd_t, bool> dialogClass_;
  std::map<hwnd_t, int> previewCount_;
  std::map<hwnd_t, steadyTime> nextPreview_;
  std::map<hwnd_t, uint64_t> sentHash_;
  std::set<hwnd_t> fitted_;
  std::map<hwnd_t, steadyTime> maxFitAt_;
  std::optional<std::string> lastSent_;
  std::optional<runningPreview> preview_;

  bool hadWindows_ = false, firstListingDone_ = false, restoreTried_ = false, launchTried_ = false;
  std::string newApp_;
  std::optional<steadyTime> lostForeground_;
  hwnd_t prevForeground_ = 0;
  bool prevForegroundApp_ = false;
  steadyTime nextScanDue_{};
  std::optional<steadyTime> lastNewAppCheck_;
};

// ---- What the watcher needs of its neighbours.

// One app-stream session as the watcher reads and feeds it.
class watchedSession {
 public:
  virtual ~watchedSession() = default;
  virtual std::stop_token done() = 0;
  virtual bool legacyWindowUI() = 0;
  virtual bool secure() = 0;
  // Asks to own the desktop picture; true while this session does.
  virtual bool ownsDesktop() = 0;
  virtual std::optional<steadyTime> takeCloseRequest(hwnd_t w) = 0;
  virtual bool gameStreamSession() = 0;
  virtual hwnd_t gameWindowTarget() = 0;
  virtual void setGameWindowTarget(hwnd_t w) = 0;
  virtual void setNeedsDesktopRegion(bool on) = 0;
  virtual bool dragging() = 0;
  virtual bool otherViewerFocused() = 0;
  virtual bool streamedWindow(hwnd_t w) = 0;
  virtual bool gameCapture() = 0;
  // An "L" message, replacing one the writer has not taken yet.
  virtual void sendWindowList(const std::string& listJSON) = 0;
  // A "J" message on the controls queue, without waiting; false when full.
  virtual bool sendPreview(const std::string& payload) = 0;
  // The session's topmost keeper.
  virtual void applyTopmost(const std::vector<appWindow>& list) = 0;
  virtual void restoreTopmost() = 0;
};

// A picture of a dialog, menu or popup for the Mac: the "J" payload (the
// window handle, then a JPEG), or empty when none could be made.
class windowPreviewer {
 public:
  virtual ~windowPreviewer() = default;
  virtual std::string dialogPreview(const appWindow& w) = 0;
};

// Stands in until window pictures are part of this program: no previews.
class windowPreviewerNotBuilt final : public windowPreviewer {
 public:
  std::string dialogPreview(const appWindow&) override { return ""; }
};

// Starting an app that is not running.
class appLauncher {
 public:
  virtual ~appLauncher() = default;
  // A remembered Start-menu target for the name was started.
  virtual bool startRemembered(const std::string& name) = 0;
  // The program file of exactly that name (or the name and ".exe") in the
  // program folders; "" when none.
  virtual std::string programFile(const std::string& name) = 0;
  // Starts a program through File Explorer, as the shell does for the user.
  virtual result<void> openThroughExplorer(const std::string& path) = 0;
};

// Stands in where there is no app catalog: no app is known to start.
class appLauncherNotBuilt final : public appLauncher {
 public:
  bool startRemembered(const std::string&) override { return false; }
  std::string programFile(const std::string&) override { return ""; }
  result<void> openThroughExplorer(const std::string&) override { return fail("not available on this system"); }
};

// The launch of an app the Mac asked for that does not run, with its log.
void launchApp(const std::string& match, windowKit& kit, appLauncher& l);

struct watcherDeps {
  windowScanner& scan;
  windowActions& act;
  windowPreviewer& previews;
  appLauncher& launchers;
  // The Mac work area now, and the setter of the Mac's insets.
  std::function<winRect()> macWorkArea;
  std::function<void(const std::string& insets)> setWorkArea;
  Clock& clock;
  std::chrono::milliseconds every{16};
};

// Runs until the session's done signal.
void runAppWatcher(watchedSession& s, watcherDeps& d, const std::string& match, const std::string& inset,
                   bool reconnect);

}  // namespace kv
