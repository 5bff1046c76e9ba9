// Keeps the PC and its display awake while the Mac is connected. One task per
// process owns the request (Windows ties it to the thread that made it);
// everyone else only puts the wanted state into its one-slot queue.
#pragma once

#include <functional>
#include <stop_token>

#include "base/tasks.h"

namespace kv {

// Asks the keep-awake task for on (system and display stay on) or off. A
// request not yet taken is replaced: the newest one wins. Never waits.
void keepAwake(bool on);

// Starts the process's keep-awake task; later calls do nothing. Called once
// while the program initialises, before any process mode runs.
void startKeepAwake();

// The task's loop over a queue: each value taken is applied, equal values
// again too. Returns when stop is requested.
void keepAwakeLoop(valueSlot<bool>& queue, const std::function<void(bool)>& apply, std::stop_token stop);

// The platform's execution-state call for on or off (Windows:
// SetThreadExecutionState; elsewhere nothing).
void applyExecutionState(bool on);

}  // namespace kv
