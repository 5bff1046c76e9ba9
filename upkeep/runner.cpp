// The update runner: a copy of the program started from the plan folder
// with --finish-update, so the executable it replaces is not its own.
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/pathtext.h"
#include "core/startup.h"
#include "upkeep/updater.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds agentPoll{200};
constexpr std::chrono::milliseconds renamePoll{250};
constexpr std::chrono::milliseconds statusPoll{200};
constexpr std::chrono::milliseconds statusLimit{1000};
constexpr size_t planMax = 1 << 20;

fs::path fromText(const std::string& s) { return fs::u8path(s); }

detachedSpec startOf(const std::string& exe, std::vector<std::string> args, bool hidden) {
  detachedSpec s;
  s.exe = exe;
  s.args = std::move(args);
  s.hidden = hidden;
  return s;
}

// The plan's checks: every path it names lies in the plan folder or is the
// executable beside it.
bool planFits(const updatePlan& p, const fs::path& planFile) {
  if (p.Moves.empty() || p.UI < 1 || p.UI > 65535) return false;
  fs::path dir = planFile.parent_path();
  if (!pathUtf8(dir.filename()).starts_with(planPrefix)) return false;
  std::string parent = pathUtf8(dir.parent_path());
  if (parent != pathUtf8(fromText(p.Executable).parent_path())) return false;
  for (auto& m : p.Moves) {
    fs::path rel = fromText(m.Source).lexically_relative(dir);
    std::string r = pathUtf8(rel);
    if (r.empty() || r == "." || r.starts_with("..")) return false;
    if (pathUtf8(fromText(m.Backup).parent_path()) != pathUtf8(dir)) return false;
    if (pathUtf8(fromText(m.Target).parent_path()) != parent) return false;
  }
  return true;
}

class runner {
 public:
  runner(const updatePlan& p, runnerSystem& sys, Clock& clock, const runnerEnv& env)
      : p_(p), sys_(sys), clock_(clock), env_(env) {}

  void run() {
    auto deadline = clock_.now() + env_.oldAgentWait;
    uint16_t ui = static_cast<uint16_t>(p_.UI);
    while (sys_.alreadyRunning(ui) && clock_.now() < deadline) clock_.sleepFor(agentPoll);
    if (sys_.alreadyRunning(ui)) {
      log("update installation cancelled because the previous agent is still running");
      return;
    }
    // A slow exit of the old agent must not eat the time its executable
    // takes to come free, so the renames get a window of their own.
    auto renameEnd = clock_.now() + env_.renameWait;
    for (auto& m : p_.Moves) {
      moveOutcome away;
      for (;;) {
        away = sys_.move(fromText(m.Target), fromText(m.Backup));
        if (away.ok || away.missing || clock_.now() >= renameEnd) break;
        clock_.sleepFor(renamePoll);
      }
      std::string err;
      if (away.ok || away.missing) {
        auto in = sys_.move(fromText(m.Source), fromText(m.Target));
        if (!in.ok) {
          err = in.err;
          if (away.ok && !sys_.move(fromText(m.Backup), fromText(m.Target)).ok) stranded_ = true;
        }
      } else {
        err = away.err;
      }
      if (!err.empty()) {
        log("update installation failed: " + err);
        undoAndRestart();
        return;
      }
      done_.push_back({m, away.ok});
    }
    detachedSpec spec = startOf(p_.Executable, {"--background"}, true);
    auto child = sys_.startKept(spec);
    if (!child) {
      log("new agent failed to start: " + child.error().msg);
      undoAndRestart();
      return;
    }
    std::string base = "http://127.0.0.1:" + std::to_string(p_.UI);
    auto verifyEnd = clock_.now() + env_.versionWait;
    while (clock_.now() < verifyEnd) {
      if (auto body = sys_.get(base + "/api/status", statusLimit)) {
        auto j = parseJSON(*body);
        if (j && j->is_object()) {
          auto v = j->find("version");
          if (v != j->end() && v->is_string() && v->get<std::string>() == p_.Version) {
            child->reset();
            // The panel of the updated program, so the user sees it came back.
            (void)sys_.start(startOf(p_.Executable, {"--ui", base + "/"}, false));
            return;
          }
        }
      }
      clock_.sleepFor(statusPoll);
    }
    log("new agent did not report the expected version; restoring previous release");
    (*child)->kill();
    child->reset();
    undoAndRestart();
  }

 private:
  struct completed {
    updateMove m;
    bool backedUp;  // the old file went to Backup
  };

  void log(const std::string& line) {
    if (env_.logPath.empty()) return;
    (void)appendFilePrivate(env_.logPath, logStamp(clock_.unixSeconds()) + line + "\n");
  }

  // Each move is undone in reverse: the new file goes back to its plan
  // folder, then the old one to its place. When the old one cannot come
  // back within the retry window, the new one returns to the place, so it
  // is never left empty; that is logged, and the old program then starts
  // from its backup in the plan folder.
  void undoAndRestart() {
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      fs::path source = fromText(it->m.Source), target = fromText(it->m.Target), backup = fromText(it->m.Backup);
      (void)sys_.move(target, source);
      if (!it->backedUp) continue;
      auto end = clock_.now() + env_.undoWindow;
      moveOutcome back;
      for (;;) {
        back = sys_.move(backup, target);
        if (back.ok || clock_.now() >= end) break;
        clock_.sleepFor(renamePoll);
      }
      if (!back.ok) {
        log("update rollback: could not put back " + it->m.Target + ": " + back.err);
        (void)sys_.move(source, target);
        stranded_ = true;
      }
    }
    std::string exe = stranded_ ? p_.Moves.front().Backup : p_.Executable;
    if (stranded_) log("update rollback: starting the previous release from " + exe);
    (void)sys_.start(startOf(exe, {"--background"}, true));
  }

  const updatePlan& p_;
  runnerSystem& sys_;
  Clock& clock_;
  const runnerEnv& env_;
  std::vector<completed> done_;
  bool stranded_ = false;
};

}  // namespace

void finishUpdate(const fs::path& plan, runnerSystem& sys, Clock& clock, const runnerEnv& env) {
  auto text = readFile(plan, planMax);
  if (!text) return;
  auto p = parsePlan(*text);
  if (!p || !planFits(*p, plan)) return;
  runner(*p, sys, clock, env).run();
}

runnerEnv runnerEnvIn(const fs::path& settingsDir) {
  runnerEnv e;
  e.logPath = settingsDir / "tesmora-update.log";
  return e;
}

namespace {

class systemRunnerParts final : public runnerSystem {
 public:
  bool alreadyRunning(uint16_t ui) override { return kv::alreadyRunning(ui); }
  moveOutcome move(const fs::path& from, const fs::path& to) override { return moveReplacing(from, to); }
  result<std::unique_ptr<detachedChild>> startKept(const detachedSpec& spec) override {
    return startDetachedKept(spec);
  }
  result<void> start(const detachedSpec& spec) override { return startDetached(spec); }
  result<std::string> get(const std::string& url, std::chrono::milliseconds limit) override {
    httpClientRequest r;
    r.url = url;
    r.timeout = limit;
    r.maxReply = 2 << 20;
    auto got = httpDo(r);
    if (!got) return fail(got.error());
    return std::move(got->body);
  }
};

}  // namespace

std::unique_ptr<runnerSystem> systemRunner() { return std::make_unique<systemRunnerParts>(); }

}  // namespace kv
