// The tray overflow and the notification flyout as pseudo-apps: the Mac asks
// for them like an app, the PC opens the flyout, and the session's window
// list says where on the desktop picture it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/tasks.h"
#include "streamhost/seams.h"

namespace kv {

class injector;

// A top-level window with a visible frame, as the flyout search sees it.
struct centerCandidate {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool cloaked = false;  // unreadable counts as not cloaked
  std::string cls, exe, title;
};

struct centerRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const centerRect&) const = default;
};

// The flyout's rectangle on the primary screen, widened by the menus opened
// from it; all zero when none is open.
centerRect centerRegion(const std::vector<centerCandidate>& windows, bool notices, int32_t screenW, int32_t screenH);
// The "L" window list for the region: one window of kind "center", or none.
std::string centerListJSON(bool notices, const centerRect& r, int32_t screenW, int32_t screenH);

// What the watcher needs of the desktop.
class centerDesk {
 public:
  virtual ~centerDesk() = default;
  // Every top-level window with a visible frame, in enumeration order, read
  // under the window-scan lock.
  virtual std::vector<centerCandidate> framedWindows() = 0;
  virtual int32_t screenWidth() = 0;
  virtual int32_t screenHeight() = 0;
  // The taskbar windows; empty when there is none.
  virtual std::vector<uint64_t> trayWindows() = 0;
  virtual void restoreTaskbar() = 0;
  // Hides the taskbar again when app streams still run.
  virtual void hideTaskbarInWindowMode() = 0;
};

// Presses the taskbar's "show hidden icons" button through UI Automation
// (PowerShell, at most 2 s); true when it did.
bool invokeTrayOverflow(uint64_t taskbar);

class windowsCenter final : public centerWindows {
 public:
  using trayInvoker = std::function<bool(uint64_t taskbar)>;
  windowsCenter(centerDesk& desk, injector& input, Clock& clock, trayInvoker invoke = invokeTrayOverflow,
                std::chrono::milliseconds every = std::chrono::milliseconds(100));
  void centerWatcher(std::shared_ptr<streamSession> s, bool notices) override;
  // Opens the tray overflow or the notification flyout.
  void showWindowsCenter(bool notices);

 private:
  centerDesk& desk_;
  injector& input_;
  Clock& clock_;
  trayInvoker invoke_;
  std::chrono::milliseconds every_;
};

}  // namespace kv
