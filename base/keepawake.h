// Keeps the PC and its display awake while the Mac is connected. One task per
// process owns the request (Windows ties it to the thread that made it);
// everyone else only puts the wanted state into its one-slot queue.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>

#include "base/tasks.h"

namespace kv {

// Asks the keep-awake task for on (system and display stay on) or off. A
// request not yet taken is replaced: the newest one wins. Never waits.
void keepAwake(bool on);

// The process's keep-awake task, for as long as its holder lives: the
// holder's end stops the task and waits for its thread.
class keepAwakeTask {
 public:
  keepAwakeTask() = default;
  keepAwakeTask(keepAwakeTask&&) = default;
  keepAwakeTask& operator=(keepAwakeTask&&) = delete;
  ~keepAwakeTask();
  // False for a holder that started nothing (a task was running already).
  bool running() const { return th_.joinable(); }

 private:
  friend keepAwakeTask startKeepAwake();
  std::jthread th_;
};

// Starts the process's keep-awake task unless one runs already (then the
// holder is empty). Called while the program initialises, before any
// process mode runs, and held until the program ends.
[[nodiscard]] keepAwakeTask startKeepAwake();

// The task's loop over a queue: each value taken is applied, equal values
// again too. Returns when stop is requested.
void keepAwakeLoop(valueSlot<bool>& queue, const std::function<void(bool)>& apply, std::stop_token stop);

// The platform's execution-state call for on or off (Windows:
// SetThreadExecutionState; elsewhere nothing).
void applyExecutionState(bool on);

}  // namespace kv
