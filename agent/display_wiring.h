// The display code of the agent process (one per process, so its display and
// cursor locks are process-wide) and the display watchdog's process mode.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "panel/devicecontrol.h"
#include "systemhost/display.h"

namespace kv {

// The display code of the agent process, made once by the wiring and
// shared. The control itself is made at its first use: the sign-in host
// sets its settings folder after the wiring is made.
class agentDisplay {
 public:
  std::shared_ptr<displayControl> get();

 private:
  std::once_flag made_;
  std::shared_ptr<displayControl> one_;
};
// The local-display choice of the settings folder (the sign-in host's
// streams keep to the sign-in screen's own display whatever it says).
bool agentPreferLocalDisplay();

// What the stream host hands the display code: the current stream's wanted
// scale and the count of app streams in window mode.
struct streamDisplayInputs {
  std::function<int()> requestedScale;
  std::function<int()> windowModeSessions;
};

// The agent's start: the restore of what a previous run left on the display
// (the taskbar and topmost windows are the desk's, restored where it is
// made), the watchdog beside the agent, and the watchdog's mode.
void restoreAgentDisplayAtStart(agentDisplay& display);
void startAgentDisplayWatchdog();
int runDisplayWatchdogMode(long long pid, long long handle);

// The display code's part of the display-off and display-on power actions.
std::shared_ptr<powerDisplays> displaysForPower(std::shared_ptr<agentDisplay> display,
                                                std::function<int()> requestedScale);

}  // namespace kv
