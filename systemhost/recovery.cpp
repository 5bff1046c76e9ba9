#include "systemhost/recovery.h"

#include <charconv>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"

namespace kv {

namespace {

constexpr std::chrono::milliseconds watchPoll{250};
constexpr std::size_t restartsMaxBytes = 4096;

bool markerPresent(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// The file's modification time in Unix seconds.
std::optional<long long> modifiedUnix(const std::filesystem::path& p) {
  std::error_code ec;
  auto t = std::filesystem::last_write_time(p, ec);
  if (ec) return std::nullopt;
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

std::vector<long long> recentEntries(std::string_view text, long long now) {
  std::vector<long long> out;
  while (!text.empty()) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    long long t = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), t);
    if (ec != std::errc() || p != line.data() + line.size()) continue;
    if (t > now - restartWindow.count() && t <= now + 60) out.push_back(t);
  }
  return out;
}

}  // namespace

std::filesystem::path localDisplayPath(const std::filesystem::path& dir) { return dir / "local-display"; }
std::filesystem::path displayCrashPath(const std::filesystem::path& dir) { return dir / "display-crash"; }
std::filesystem::path agentRestartsPath(const std::filesystem::path& dir) { return dir / "agent-restarts"; }

bool preferLocalDisplay(const std::filesystem::path& dir, bool signInMode) {
  return signInMode || markerPresent(localDisplayPath(dir));
}

void removeLocalDisplayMarker(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove(localDisplayPath(dir), ec);
}

result<void> watchdogHooksNotBuilt::restartAgent() {
  return fail("restarting the agent is not available on this system");
}

void recoverLocalDisplay(const std::filesystem::path& dir, watchdogHooks& back) {
  if (auto r = writeFilePrivate(localDisplayPath(dir), "1"); !r) logf("display: %s", r.error().msg.c_str());
  back.restoreDisplayAtStart();
  back.monitorsOn();
}

void startDisplayWatchdog(const std::filesystem::path& exe, long long pid, watchdogSystem& sys,
                          const std::function<result<void>(const detachedSpec&)>& start) {
  auto self = sys.shareSelf();
  if (!self) {
    logf("display: recovery helper could not start: %s", self.error().msg.c_str());
    return;
  }
  detachedSpec s;
  s.exe = exe.string();
  s.args = {"--display-watchdog", std::to_string(pid) + ":" + std::to_string(*self)};
  s.inherit = {*self};
  s.hidden = true;
  if (auto r = start(s); !r) logf("display: recovery helper could not start: %s", r.error().msg.c_str());
  sys.unshare(*self);
}

watchdogPlan watchdogExit(const watchdogFacts& f) {
  watchdogPlan p;
  if (f.displayChanged) {
    if (f.exitCode != 0) {
      const bool repeated = f.crashAge && *f.crashAge < crashRepeatWindow;
      p.display = repeated ? watchdogPlan::screen::recover : watchdogPlan::screen::restoreAndWake;
      p.writeCrashMarker = true;
    } else {
      p.display = watchdogPlan::screen::restore;
    }
  }
  if (f.exitCode != 0 && f.uptime > restartAfterUptime) {
    if (f.recentRestarts < restartCap) {
      p.restart = true;
    } else {
      p.restartCapped = true;
    }
  }
  return p;
}

int recentRestarts(std::string_view text, long long nowUnix) {
  return static_cast<int>(recentEntries(text, nowUnix).size());
}

std::string noteRestart(std::string_view text, long long nowUnix) {
  std::string out;
  for (long long t : recentEntries(text, nowUnix)) out += std::to_string(t) + "\n";
  out += std::to_string(nowUnix) + "\n";
  return out;
}

void runDisplayWatchdog(long long pid, long long handle, const watchdogDeps& d) {
  if (pid < 1) return;
  auto& hooks = *d.hooks;
  if (handle == 0) {
    // An id alone may name another process by the time it is opened: this
    // watchdog neither waits on it nor starts the agent after it.
    hooks.openLog();
    logf("display: recovery helper not watching process %lld: it was started without the agent's handle", pid);
    return;
  }
  auto agent = d.sys->adopt(pid, handle);
  if (!agent) return;
  hooks.openLog();
  const auto started = d.clock.now();

  // The hot key and its messages belong to this thread: everything below
  // runs on it.
  const auto registered = agent->registerShortcut();
  const bool shortcut = registered.has_value();
  if (!shortcut) logLine("display: " + registered.error().msg);
  logLine(shortcut ? "display: recovery shortcut registered (Ctrl+Alt+Shift+F12)"
                   : "display: recovery shortcut is already in use");
  for (;;) {
    auto w = agent->wait(watchPoll);
    if (w == watchedAgent::waitResult::failed) {
      if (shortcut) agent->unregisterShortcut();
      return;
    }
    if (w == watchedAgent::waitResult::ended) break;
    for (int n = agent->takeShortcutPresses(); n > 0; n--) {
      recoverLocalDisplay(d.dir, hooks);
      logLine("display: recovery shortcut used");
    }
  }
  if (shortcut) agent->unregisterShortcut();

  watchdogFacts f;
  f.exitCode = agent->exitCode();
  f.displayChanged = hooks.displayChanged();
  const long long now = d.clock.unixSeconds();
  if (auto t = modifiedUnix(displayCrashPath(d.dir))) f.crashAge = std::chrono::seconds(now - *t);
  f.uptime = std::chrono::duration_cast<std::chrono::milliseconds>(d.clock.now() - started);
  auto restarts = readFile(agentRestartsPath(d.dir), restartsMaxBytes);
  f.recentRestarts = restarts ? recentRestarts(*restarts, now) : 0;

  const auto plan = watchdogExit(f);
  const int code = static_cast<int>(f.exitCode);
  switch (plan.display) {
    case watchdogPlan::screen::none:
      break;
    case watchdogPlan::screen::restore:
      hooks.restoreDisplayAtStart();
      break;
    case watchdogPlan::screen::recover:
      recoverLocalDisplay(d.dir, hooks);
      break;
    case watchdogPlan::screen::restoreAndWake:
      hooks.restoreDisplayAtStart();
      hooks.monitorsOn();
      break;
  }
  if (plan.writeCrashMarker) {
    if (auto r = writeFilePrivate(displayCrashPath(d.dir), "1"); !r) logf("display: %s", r.error().msg.c_str());
    logf("display: restored the PC's own screen after the agent exited (%d)", code);
  }
  if (plan.restartCapped) {
    logf("display: agent not restarted after exit %d: it was restarted %d times in the last %lld minutes", code,
         f.recentRestarts, static_cast<long long>(restartWindow.count() / 60));
  }
  if (plan.restart) {
    if (auto started = hooks.restartAgent()) {
      (void)writeFileAtomic(agentRestartsPath(d.dir), noteRestart(restarts ? *restarts : std::string(), now));
      logf("display: agent restarted after exit %d", code);
    } else {
      logf("display: agent not restarted after exit %d: %s", code, started.error().msg.c_str());
    }
  }
}

}  // namespace kv
