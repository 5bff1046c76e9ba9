#include "agent/display_wiring.h"

#include "appwindows/chrome.h"
#include "appwindows/classify.h"
#include "appwindows/topmost.h"
#include "appwindows/windowfacts.h"
#include "base/configdir.h"
#include "base/detached.h"
#include "base/log.h"
#include "base/selfexe.h"
#include "core/config.h"
#include "systemhost/recovery.h"

namespace kv {

// The sign-in host keeps to the sign-in screen's own display.
bool agentPreferLocalDisplay() { return preferLocalDisplay(configDir(), signInMode.load()); }

std::shared_ptr<displayControl> agentDisplay::get() {
  std::call_once(made_, [this] {
    one_ = std::make_shared<displayControl>(
        displayControl::deps{.sys = systemDisplaySystem(), .dir = configDir(), .preferLocal = agentPreferLocalDisplay});
  });
  return one_;
}

void useDisplayAtStart(startupServices& s, std::shared_ptr<agentDisplay> display) {
  s.restoreDisplayAtStart = [display] { display->get()->restoreDisplayAtStart(); };
  s.startDisplayWatchdog = [] { startDisplayWatchdog(selfExecutable(), selfProcessId()); };
  s.runDisplayWatchdog = runDisplayWatchdogMode;
}

int runDisplayWatchdogMode(long long pid) {
  const auto dir = configDir();
  // The watchdog's own view of the taskbar and of the windows made topmost,
  // over the agent's markers in the settings folder.
  auto facts = systemWindowFacts();
  auto actions = systemWindowActions();
  windowScanner scanner(*facts);
  topmostFile topmost(dir / "topmost", scanner, *actions);
  desktopChrome chrome(dir, makeChromeSystem());
  auto sys = systemDisplaySystem();
  displayControl display({.sys = sys,
                          .dir = dir,
                          .preferLocal = agentPreferLocalDisplay,
                          .restoreTaskbar = [&] { chrome.restoreTaskbar(); },
                          .restoreTopmost = [&] { topmost.restoreTopmostAtStart(); }});
  watchdogDeps d;
  d.sys = systemWatchdog();
  d.dir = dir;
  d.back = {.restoreDisplayAtStart = [&] { display.restoreDisplayAtStart(); },
            .monitorsOn = [&] { display.monitorsOn(); }};
  d.displayChanged = [&] {
    std::error_code ec;
    return std::filesystem::exists(display.displayMarker(), ec);
  };
  d.openLog = [dir] { (void)logOpenFile(dir / "tesmora.log"); };
  d.restartAgent = []() -> result<void> {
    detachedSpec s;
    s.exe = selfExecutable().string();
    s.args = {"--background"};
    s.hidden = true;
    return startDetached(s);
  };
  runDisplayWatchdog(pid, d);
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
