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

// What the PC does to bring its own screen back: the display code's
// restore at start and the monitors' power broadcast.
struct screenBack {
  std::function<void()> restoreDisplayAtStart{};
  std::function<void()> monitorsOn{};
};

// Writes the local-display marker, restores the display and turns the
// monitors on.
void recoverLocalDisplay(const std::filesystem::path& dir, const screenBack& back);

// Starts exe with --display-watchdog and pid, hidden, not waited for.
void startDisplayWatchdog(const std::filesystem::path& exe, long long pid,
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
  // The agent opened for waiting and its exit code; null when it cannot be.
  virtual std::unique_ptr<watchedAgent> open(long long pid) = 0;
};

std::shared_ptr<watchdogSystem> systemWatchdog();

struct watchdogDeps {
  std::shared_ptr<watchdogSystem> sys;
  std::filesystem::path dir;  // the agent's settings folder
  screenBack back;
  std::function<bool()> displayChanged;  // the display-changed marker exists
  // Makes the agent's log this process's log; lines are dropped otherwise.
  std::function<void()> openLog;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<long long()> unixNow;  // the system's clock by default
  // Starts the agent again with --background, hidden, not waited for.
  std::function<result<void>()> restartAgent;
};

// Watches process pid until it ends (or the wait fails) and acts as
// watchdogExit says; returns at once for a pid below 1 or one that cannot
// be opened.
void runDisplayWatchdog(long long pid, const watchdogDeps& d);

}  // namespace kv
