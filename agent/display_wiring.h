// The display code of the agent process (one per process, so its display and
// cursor locks are process-wide) and the display watchdog's process mode.
#pragma once

#include <functional>
#include <memory>

#include "core/services.h"
#include "panel/devicecontrol.h"
#include "systemhost/display.h"

namespace kv {

std::shared_ptr<displayControl> agentDisplay();
// The local-display choice, or the sign-in screen's own display.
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
void useDisplayAtStart(startupServices& s);
int runDisplayWatchdogMode(long long pid);

// The display code's part of the display-off and display-on power actions.
std::shared_ptr<powerDisplays> displaysForPower(std::function<int()> requestedScale);

}  // namespace kv
