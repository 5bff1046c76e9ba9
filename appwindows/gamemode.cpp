#include "appwindows/gamemode.h"

#include <array>
#include <utility>

#include "base/ascii.h"
#include "base/log.h"
#include "base/trim.h"

namespace kv {

namespace {

struct nativeGameEntry {
  std::string_view exe, mouse;
};
constexpr std::array<nativeGameEntry, 8> nativeGames = {{
    {"cs2.exe", "relative"},
    {"overwatch.exe", "relative"},
    {"valorant-win64-shipping.exe", "relative"},
    {"fortniteclient-win64-shipping.exe", "relative"},
    {"dota2.exe", "absolute"},
    {"rocketleague.exe", "absolute"},
    {"league of legends.exe", "absolute"},
    {"minecraft.windows.exe", "absolute"},
}};

constexpr std::array<std::string_view, 7> antiCheatServices = {
    "easyanticheat.exe", "easyanticheateos.exe", "easyanticheat_eos.exe", "beservice.exe",
    "beservice_x64.exe", "faceit-anticheat.exe", "esea_anticheat.exe"};

constexpr std::string_view leagueGame = "league of legends.exe";
constexpr std::string_view leagueClient = "leagueclientux.exe";

}  // namespace

std::string nativeGame(std::string_view exe) {
  std::string l = asciiLower(trimSpace(exe));
  for (const auto& g : nativeGames) {
    if (g.exe == l) return std::string(g.mouse);
  }
  return "";
}

bool antiCheatProcess(std::string_view exe) {
  for (auto s : antiCheatServices) {
    if (s == exe) return true;
  }
  return exe.starts_with("easyanticheat") || exe.starts_with("battleye") || exe.ends_with("_eac.exe") ||
         exe.ends_with("_be.exe");
}

// ---- The flag.

std::string gamePausedState::reason() const {
  std::lock_guard lk(reasonMu_);
  return reason_;
}

void gamePausedState::setReason(std::string r) {
  std::lock_guard lk(reasonMu_);
  reason_ = std::move(r);
}

void gameMode::enter(const std::string& reason) {
  std::lock_guard lk(mu_);
  if (state_.on_.exchange(true)) {
    state_.setReason(reason);
    return;
  }
  state_.setReason(reason);
  logf("game mode: ON — %s", reason.c_str());
  n_->closeStreams();
  n_->cancelMacViewers();
  n_->setBelowNormal(true);
}

void gameMode::leave() {
  std::lock_guard lk(mu_);
  if (!state_.on_.exchange(false)) return;
  state_.setReason("");
  logf("game mode: OFF — resuming normal operation");
  n_->setBelowNormal(false);
}

// ---- The detector.

void gameModeDetector::settingOff() {
  std::lock_guard lk(mu_);
  lastFinding_.clear();
  misses_ = 0;
  mode_.leave();
}

void gameModeDetector::pass(bool pauseWhileGaming, bool slowTick) {
  std::lock_guard lk(mu_);
  if (!pauseWhileGaming) {
    if (mode_.active()) mode_.leave();
    misses_ = 0;
    scanDue_ = false;
    lastFinding_.clear();
    return;
  }
  std::string reason;
  auto state = det_.queryUserNotificationState();
  std::optional<std::optional<std::string>> covers;  // asked at most once a pass
  auto covering = [&]() -> const std::optional<std::string>& {
    if (!covers) covers = det_.foregroundCoversMonitor();
    return *covers;
  };
  if (state && *state == 3) {
    reason = "Fullscreen game detected (D3D)";
  } else if (state && *state == 2 && covering()) {
    reason = "Fullscreen app: " + *covering();
  }
  if (reason.empty()) {
    if (slowTick) scanDue_ = true;
    if (!scanDue_ && !lastFinding_.empty()) {
      reason = lastFinding_;
    } else if (scanDue_) {
      std::string found;
      for (const auto& exe : det_.runningProcessNames()) {
        if (antiCheatProcess(exe)) {
          found = "Anti-cheat running: " + exe;
          break;
        }
      }
      scanDue_ = false;
      lastFinding_ = found;
      reason = found;
    }
  }
  if (reason.empty()) {
    if (const auto& exe = covering(); exe && !nativeGame(*exe).empty()) reason = "Fullscreen game: " + *exe;
  }
  if (reason.starts_with("Anti-cheat")) lastFinding_ = reason;

  if (!reason.empty()) {
    mode_.enter(reason);
    misses_ = 0;
  } else if (mode_.active() && ++misses_ >= 3) {
    mode_.leave();
    misses_ = 0;
  }
}

std::vector<bool> passSchedule::due(steadyTime now) {
  std::vector<bool> out;
  auto fire = [&](steadyTime& at, std::chrono::seconds every, bool slow) {
    if (now < at) return;
    out.push_back(slow);
    at += every;
    if (at <= now) at = now + every;
  };
  fire(fast_, std::chrono::seconds(1), false);
  fire(slow_, std::chrono::seconds(5), true);
  return out;
}

void gameModeDetector::loop(Clock& clock, std::stop_token stop, const std::function<bool()>& pauseWhileGaming) {
  passSchedule when(clock.now());
  wakeup never;
  while (!stop.stop_requested()) {
    never.waitUntil(stop, when.next(), clock);
    if (stop.stop_requested()) return;
    // Each tick of either ticker is a pass of its own.
    for (bool slow : when.due(clock.now())) pass(pauseWhileGaming(), slow);
  }
}

// ---- Game windows.

gameWindow gameWindows::foregroundGame() {
  hwnd_t fg = scanner_.facts().foregroundWindow();
  if (fg == 0) return {};
  std::string exe = scanner_.windowProcess(fg);
  if (nativeGame(exe).empty()) return {};
  return {fg, exe};
}

gameWindow gameWindows::visibleGameWindow(const std::string& exe) {
  for (const auto& w : scanner_.scanAppWindows(exe, false).windows) {
    if (w.Exe == exe && w.Kind == "win" && w.Owner == 0 && !w.Min) return {w.ID, w.Exe};
  }
  return {};
}

gameWindow gameWindows::runningGame() {
  if (auto g = foregroundGame()) return g;
  return visibleGameWindow(std::string(leagueGame));
}

std::string gameWindows::currentGame() {
  if (auto g = runningGame()) return g.exe;
  return visibleGameWindow(std::string(leagueClient)).exe;
}

hwnd_t gameWindows::gameCaptureTarget(hwnd_t target, bool viewerActive) {
  if (target == 0) return 0;
  auto& f = scanner_.facts();
  hwnd_t w = f.foregroundWindow();
  for (int i = 0; i < 4 && w != 0; i++, w = f.owner(w)) {
    if (w == target) return target;
  }
  if (viewerActive && f.visible(target) && !f.iconic(target)) return target;
  return 0;
}

// ---- The watcher.

void gameWatcher::tick() {
  if (clock_.now() < quietUntil_) return;
  if (!n_->macReachable()) return;
  gameWindow g = games_ ? games_->runningGame() : gameWindow{};
  if (!g && games_ && n_->riotLauncherStreamed()) {
    g = games_->visibleGameWindow(std::string(leagueClient));
  }
  if (!g) return;
  if (auto it = announced_.find(g.exe); it != announced_.end() && it->second == g.window) return;
  if (n_->announce(g.exe)) announced_[g.exe] = g.window;
  quietUntil_ = clock_.now() + quiet;
}

void gameWatcher::loop(std::stop_token stop) {
  ticker t(clock_, every);
  while (t.wait(stop) != ticker::event::stopped) tick();
}

}  // namespace kv
