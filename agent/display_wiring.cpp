#include "agent/display_wiring.h"

#include "appwindows/chrome.h"
#include "appwindows/classify.h"
#include "appwindows/topmost.h"
#include "appwindows/windowfacts.h"
#include "base/configdir.h"
#include "base/detached.h"
#include "base/log.h"
#include "base/selfexe.h"
#include "systemhost/recovery.h"

namespace kv {

bool agentPreferLocalDisplay() { return preferLocalDisplay(configDir(), false); }

namespace {

// The agent's: its local-display choice; the taskbar and topmost windows
// are the desk's, restored where it is made.
class agentDisplayNeighbours final : public displayNeighbours {
 public:
  bool preferLocal() override { return agentPreferLocalDisplay(); }
  void restoreTaskbar() override {}
  void restoreTopmost() override {}
};

// The watchdog's: the same choice, and its own view of the taskbar and of
// the windows made topmost.
class watchdogDisplayNeighbours final : public displayNeighbours {
 public:
  watchdogDisplayNeighbours(desktopChrome& chrome, topmostFile& topmost) : chrome_(chrome), topmost_(topmost) {}
  bool preferLocal() override { return agentPreferLocalDisplay(); }
  void restoreTaskbar() override { chrome_.restoreTaskbar(); }
  void restoreTopmost() override { topmost_.restoreTopmostAtStart(); }

 private:
  desktopChrome& chrome_;
  topmostFile& topmost_;
};

}  // namespace

std::shared_ptr<displayControl> agentDisplay() {
  static std::shared_ptr<displayControl> one = std::make_shared<displayControl>(displayControl::deps{
      .sys = systemDisplaySystem(), .dir = configDir(), .around = std::make_shared<agentDisplayNeighbours>()});
  return one;
}

void useDisplayAtStart(startupServices& s) {
  s.restoreDisplayAtStart = [] { agentDisplay()->restoreDisplayAtStart(); };
  s.startDisplayWatchdog = [] { startDisplayWatchdog(selfExecutable(), selfProcessId(), *systemWatchdog()); };
  s.runDisplayWatchdog = runDisplayWatchdogMode;
}

namespace {

// The watchdog process's own display code and the agent's start.
class agentWatchdogHooks final : public watchdogHooks {
 public:
  agentWatchdogHooks(std::filesystem::path dir, displayControl& display) : dir_(std::move(dir)), display_(display) {}
  void openLog() override { (void)logOpenFile(dir_ / "tesmora.log"); }
  bool displayChanged() override {
    std::error_code ec;
    return std::filesystem::exists(display_.displayMarker(), ec);
  }
  void restoreDisplayAtStart() override { display_.restoreDisplayAtStart(); }
  void monitorsOn() override { display_.monitorsOn(); }
  result<void> restartAgent() override {
    detachedSpec s;
    s.exe = selfExecutable().string();
    s.args = {"--background"};
    s.hidden = true;
    return startDetached(s);
  }

 private:
  std::filesystem::path dir_;
  displayControl& display_;
};

}  // namespace

int runDisplayWatchdogMode(long long pid, long long handle) {
  const auto dir = configDir();
  // The watchdog's own view of the taskbar and of the windows made topmost,
  // over the agent's markers in the settings folder.
  auto facts = systemWindowFacts();
  auto actions = systemWindowActions();
  windowScanner scanner(*facts);
  topmostFile topmost(dir / "topmost", scanner, *actions);
  desktopChrome chrome(dir, makeChromeSystem());
  auto sys = systemDisplaySystem();
  displayControl display(
      {.sys = sys, .dir = dir, .around = std::make_shared<watchdogDisplayNeighbours>(chrome, topmost)});
  watchdogDeps d;
  d.sys = systemWatchdog();
  d.hooks = std::make_shared<agentWatchdogHooks>(dir, display);
  d.dir = dir;
  runDisplayWatchdog(pid, handle, d);
  return 0;
}

void fillDisplayPowerHooks(powerHooks& p, std::function<int()> requestedScale) {
  p.enterVirtualDisplay = [scale = std::move(requestedScale)](int w, int h, int rate) {
    (void)agentDisplay()->enterVirtualDisplay(w, h, rate, scale);
  };
  p.enterMirror = [] { (void)agentDisplay()->enterMirror(); };
  p.removeLocalDisplayMarker = [] { removeLocalDisplayMarker(configDir()); };
}

}  // namespace kv
