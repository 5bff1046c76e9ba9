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

std::shared_ptr<displayControl> agentDisplay::get() {
  std::call_once(made_, [this] {
    one_ = std::make_shared<displayControl>(displayControl::deps{
        .sys = systemDisplaySystem(), .dir = configDir(), .around = std::make_shared<agentDisplayNeighbours>()});
  });
  return one_;
}

void restoreAgentDisplayAtStart(agentDisplay& display) { display.get()->restoreDisplayAtStart(); }

void startAgentDisplayWatchdog() { startDisplayWatchdog(selfExecutable(), selfProcessId(), *systemWatchdog()); }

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
  watchdogDeps d{.clock = systemClock()};
  d.sys = systemWatchdog();
  d.hooks = std::make_shared<agentWatchdogHooks>(dir, display);
  d.dir = dir;
  runDisplayWatchdog(pid, handle, d);
  return 0;
}

namespace {

class displaysOfAgent final : public powerDisplays {
 public:
  displaysOfAgent(std::shared_ptr<agentDisplay> display, std::function<int()> scale)
      : display_(std::move(display)), scale_(std::move(scale)) {}
  void enterVirtualDisplay(int w, int h, int rate) override {
    (void)display_->get()->enterVirtualDisplay(w, h, rate, scale_);
  }
  void enterMirror() override { (void)display_->get()->enterMirror(); }
  void removeLocalDisplayMarker() override { kv::removeLocalDisplayMarker(configDir()); }

 private:
  std::shared_ptr<agentDisplay> display_;
  std::function<int()> scale_;
};

}  // namespace

std::shared_ptr<powerDisplays> displaysForPower(std::shared_ptr<agentDisplay> display,
                                                std::function<int()> requestedScale) {
  return std::make_shared<displaysOfAgent>(std::move(display), std::move(requestedScale));
}

}  // namespace kv
