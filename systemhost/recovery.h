// Bringing the PC's own screen back: the lasting local-display choice, the
// watchdog process beside every agent that restores the display after the
// agent ends (and restarts an agent that failed after running a while), and
// its Ctrl+Alt+Shift+F12 shortcut.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/detached.h"
#include "base/error.h"
#include "base/tasks.h"

namespace kv {

// "local-display" in the settings folder: while it exists the virtual
// display is not used. Only the Mac's display-off action removes it.
std::filesystem::path localDisplayPath(const std::filesystem::path& dir);
// "display-crash": dated by its modification time, never removed.
std::filesystem::path displayCrashPath(const std::filesystem::path& dir);
// "agent-restarts": when watchdogs last started the agent again.
std::filesystem::path agentRestartsPath(const std::filesystem::path& dir);

bool preferLocalDisplay(const std::filesystem::path& dir, bool signInMode);
void removeLocalDisplayMarker(const std::filesystem::path& dir);

// What the watchdog does for the agent beside watching it: the agent's log,
// the PC's display and the agent's restart. agent/ hands in the real one.
class watchdogHooks {
 public:
  virtual ~watchdogHooks() = default;
  // Makes the agent's log this process's log; lines are dropped otherwise.
  virtual void openLog() = 0;
  // Whether the display-changed marker exists.
  virtual bool displayChanged() = 0;
  // The display code's restore at start.
  virtual void restoreDisplayAtStart() = 0;
  // The monitors' power broadcast.
  virtual void monitorsOn() = 0;
  // Starts the agent again with --background, hidden, not waited for.
  virtual result<void> restartAgent() = 0;
};

// No display code and no agent to start: nothing is restored, the display
// never changed, a restart fails with "restarting the agent is not
// available on this system".
class watchdogHooksNotBuilt final : public watchdogHooks {
 public:
  void openLog() override {}
  bool displayChanged() override { return false; }
  void restoreDisplayAtStart() override {}
  void monitorsOn() override {}
  result<void> restartAgent() override;
};

// Writes the local-display marker, restores the display and turns the
// monitors on.
void recoverLocalDisplay(const std::filesystem::path& dir, watchdogHooks& back);

class watchdogSystem;

// Starts exe with --display-watchdog and "pid:handle", hidden, not waited
// for; the child inherits the handle sys shares of this process and nothing
// else of ours.
void startDisplayWatchdog(const std::filesystem::path& exe, long long pid, watchdogSystem& sys,
                          const std::function<result<void>(const detachedSpec&)>& start = startDetached);

// ---- The watchdog's decision when the agent has ended.

inline constexpr std::chrono::seconds crashRepeatWindow{600};
inline constexpr std::chrono::seconds restartAfterUptime{15};
// At most this many restarts by watchdogs within the restart window, so an
// agent that always fails after a while does not come back for ever.
inline constexpr int restartCap = 3;
inline constexpr std::chrono::seconds restartWindow{600};

struct watchdogFacts {
  bool displayChanged = false;  // the display-changed marker exists
  uint32_t exitCode = 0;
  // The display-crash marker's age; none when there is none.
  std::optional<std::chrono::seconds> crashAge{};
  std::chrono::milliseconds uptime{0};  // the watchdog's
  int recentRestarts = 0;               // within restartWindow
};

struct watchdogPlan {
  enum class screen { none, restore, restoreAndWake, recover };
  screen display = screen::none;
  bool writeCrashMarker = false;
  bool restart = false;
  bool restartCapped = false;  // a restart was due but the cap holds it back
  bool operator==(const watchdogPlan&) const = default;
};

watchdogPlan watchdogExit(const watchdogFacts& f);

// The restarts file's recent entries (Unix seconds within the window, and
// none from the future beyond a minute).
int recentRestarts(std::string_view text, long long nowUnix);
// The file after one more restart now: only the recent entries are kept.
std::string noteRestart(std::string_view text, long long nowUnix);

// ---- The watchdog process.

// The agent process as the watchdog holds it, on the watchdog's thread.
class watchedAgent {
 public:
  virtual ~watchedAgent() = default;
  // The recovery shortcut (hot key id 1) for this thread; the system's
  // refusal when it cannot be had (another program holds it).
  virtual result<void> registerShortcut() = 0;
  virtual void unregisterShortcut() = 0;
  enum class waitResult { ended, failed, idle };
  // Waits for the process's end or a message of this thread.
  virtual waitResult wait(std::chrono::milliseconds limit) = 0;
  // Takes every waiting message; the recovery-shortcut presses among them.
  virtual int takeShortcutPresses() = 0;
  virtual uint32_t exitCode() = 0;
};

class watchdogSystem {
 public:
  virtual ~watchdogSystem() = default;
  // This process as its watchdog is to hold it, a value a child inherits:
  // on Windows a handle with wait and query rights only, on Linux a pidfd.
  virtual result<long long> shareSelf() = 0;
  // Closes what shareSelf gave, once the child has been started.
  virtual void unshare(long long handle) = 0;
  // The agent through the handle this process inherited, which must name
  // process pid; null when it does not or cannot be waited on. Never opens
  // the agent by its id, which may belong to another process by now.
  virtual std::unique_ptr<watchedAgent> adopt(long long pid, long long handle) = 0;
};

std::shared_ptr<watchdogSystem> systemWatchdog();

struct watchdogDeps {
  std::shared_ptr<watchdogSystem> sys{};
  std::shared_ptr<watchdogHooks> hooks = std::make_shared<watchdogHooksNotBuilt>();
  std::filesystem::path dir{};  // the agent's settings folder
  Clock& clock;
};

// Watches the agent, process pid held through the inherited handle, until
// it ends (or the wait fails) and acts as watchdogExit says; returns at once
// for a pid below 1 or a handle that does not name it. Started with a
// process id alone (no handle), it logs why it does not watch and returns.
void runDisplayWatchdog(long long pid, long long handle, const watchdogDeps& d);

}  // namespace kv
