// Games on the PC: which programs are streamed as games and with what mouse
// mode, the game watcher that tells the Mac when a game window opens, and
// game mode, which closes every stream and lowers the program's priority
// while a game (or an anti-cheat service) runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "appwindows/classify.h"
#include "base/error.h"
#include "base/tasks.h"

namespace kv {

// "relative" or "absolute" for a natively streamed game; "" for any other
// program (the name trimmed and lower-cased first).
std::string nativeGame(std::string_view exe);
// An anti-cheat service's executable (lower case).
bool antiCheatProcess(std::string_view exe);

// The process-wide game-mode flag with its reason, read without a lock.
class gamePausedState {
 public:
  bool active() const { return on_.load(); }
  std::string reason() const;

 private:
  friend class gameMode;
  void setReason(std::string r);
  std::atomic<bool> on_{false};
  // The text is replaced whole under its own small lock; readers never wait
  // on anything else.
  mutable std::mutex reasonMu_;
  std::string reason_;
};

// What game mode reads of the system.
class gameDetector {
 public:
  virtual ~gameDetector() = default;
  // The shell's user-notification state (2 busy, 3 a Direct3D full screen).
  virtual result<int> queryUserNotificationState() = 0;
  // Lower-cased exe names of every running process; empty when unknown.
  virtual std::set<std::string> runningProcessNames() = 0;
  // The foreground window's exe when that window covers its whole monitor
  // (the program's own windows and the shell's never do).
  virtual std::optional<std::string> foregroundCoversMonitor() = 0;
};
std::unique_ptr<gameDetector> systemGameDetector(windowScanner& scanner);

// What entering and leaving game mode changes in the rest of the program.
class gameModeEffects {
 public:
  virtual ~gameModeEffects() = default;
  // Closes every registered stream session.
  virtual void closeStreams() = 0;
  // Ends the stream of every Mac window shown on this PC.
  virtual void cancelMacViewers() = 0;
  // The process's priority: below normal while on, above normal after.
  virtual void setBelowNormal(bool below) = 0;
};

// Where nothing is wired to game mode: it changes nothing but its flag.
class gameModeEffectsNotBuilt final : public gameModeEffects {
 public:
  void closeStreams() override {}
  void cancelMacViewers() override {}
  void setBelowNormal(bool) override {}
};

// Entering and leaving. Both may be called at once from the detector and
// the panel; they run one at a time, and only a real change does the work.
class gameMode {
 public:
  // effects is never null.
  explicit gameMode(std::unique_ptr<gameModeEffects> effects = std::make_unique<gameModeEffectsNotBuilt>())
      : n_(std::move(effects)) {}
  const gamePausedState& state() const { return state_; }
  bool active() const { return state_.active(); }
  void enter(const std::string& reason);
  void leave();

 private:
  std::unique_ptr<gameModeEffects> n_;
  gamePausedState state_;
  std::mutex mu_;
};

// When the detector's two tickers fire: every 1 s and every 5 s from the
// start. A ticker that fell behind fires once and starts over from now.
class passSchedule {
 public:
  explicit passSchedule(steadyTime start)
      : fast_(start + std::chrono::seconds(1)), slow_(start + std::chrono::seconds(5)) {}
  steadyTime next() const { return std::min(fast_, slow_); }
  // The passes due by now, in order: false for a 1 s tick, true for a 5 s one.
  std::vector<bool> due(steadyTime now);

 private:
  steadyTime fast_, slow_;
};

// The detector's passes: full screen, anti-cheat scans on the slow tick,
// and three misses in a row to leave.
class gameModeDetector {
 public:
  gameModeDetector(gameMode& mode, gameDetector& detector) : mode_(mode), det_(detector) {}
  // One pass; slowTick when it came from the 5 s ticker.
  void pass(bool pauseWhileGaming, bool slowTick);
  // The setting was turned off: game mode ends now and the last anti-cheat
  // finding goes, so turning it on again starts from a fresh scan.
  void settingOff();
  // Runs the passes on a 1 s and a 5 s tick until stop.
  void loop(Clock& clock, std::stop_token stop, const std::function<bool()>& pauseWhileGaming);

 private:
  gameMode& mode_;
  gameDetector& det_;
  std::mutex mu_;
  bool scanDue_ = true;
  std::string lastFinding_;
  int misses_ = 0;
};

// A game window and its exe; 0 and "" when none.
struct gameWindow {
  hwnd_t window = 0;
  std::string exe;
  explicit operator bool() const { return window != 0; }
};

// Window lookups for games over the window classifier.
class gameWindows {
 public:
  explicit gameWindows(windowScanner& scanner) : scanner_(scanner) {}
  gameWindow foregroundGame();
  gameWindow visibleGameWindow(const std::string& exe);
  gameWindow runningGame();
  std::string currentGame();
  // The window game streaming captures: the session's target while it is in
  // front, or while the Mac's game viewer is active and it is shown.
  hwnd_t gameCaptureTarget(hwnd_t target, bool viewerActive);

 private:
  windowScanner& scanner_;
};

// What the game watcher asks of the Mac and its streams.
class gameWatchNeighbours {
 public:
  virtual ~gameWatchNeighbours() = default;
  // A reachable Mac is paired.
  virtual bool macReachable() = 0;
  // An app stream of the Riot launcher is open.
  virtual bool riotLauncherStreamed() = 0;
  // Sends "gameOpened" (queueing allowed); true when sent or queued.
  virtual bool announce(const std::string& exe) = 0;
};

// Where there is no Mac to tell: none is ever reachable.
class gameWatchNeighboursNotBuilt final : public gameWatchNeighbours {
 public:
  bool macReachable() override { return false; }
  bool riotLauncherStreamed() override { return false; }
  bool announce(const std::string&) override { return false; }
};

// Tells the Mac about each new game window once.
class gameWatcher {
 public:
  // n is never null; games may be (then no game is ever found).
  gameWatcher(Clock& clock, gameWindows* games, std::unique_ptr<gameWatchNeighbours> n)
      : clock_(clock), games_(games), n_(std::move(n)) {}
  void tick();
  // Ticks every 300 ms until stop.
  void loop(std::stop_token stop);

  static constexpr std::chrono::milliseconds every{300};
  static constexpr std::chrono::seconds quiet{3};

 private:
  Clock& clock_;
  gameWindows* games_;
  std::unique_ptr<gameWatchNeighbours> n_;
  steadyTime quietUntil_{};
  std::map<std::string, hwnd_t> announced_;
};

}  // namespace kv
