// Power actions.
#include "panel/devicecontrol.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/asio.h"
#include "base/crypto.h"
#include "base/delayed_tasks.h"
#include "base/env.h"
#include "base/log.h"
#include "base/files.h"
#include "base/https_client.h"
#include "base/keepawake.h"
#include "base/net.h"
#include "base/protect.h"
#include "base/selfexe.h"
#include "core/config.h"
#include "panel/notices.h"
#include "panel/startup_entries.h"

namespace kv {

// ---- Power actions.

powerHooks commonPowerHooks() {
  powerHooks h;
  h.startDetached = [](const detachedSpec& s) { return startDetached(s); };
  h.run = [](const processSpec& p, std::chrono::milliseconds t) { return runProcess(p, t); };
  h.keepAwake = [](bool on) { keepAwake(on); };
  // Shared by every copy of the hooks; the last copy to go cancels the
  // delays still running and waits for the actions under way.
  auto later = std::make_shared<delayedTasks>();
  h.later = [later](std::chrono::milliseconds d, std::function<void()> fn) { later->after(d, std::move(fn)); };
  h.selfExe = [] { return selfExecutable(); };
  h.hasCurrentStream = [] { return false; };
  h.windowModeSessions = [] { return 0; };
  h.streamDisplay = [] { return std::tuple<int, int, int>{0, 0, 0}; };
  h.setPCDisplayOff = [](bool) {};
  h.enterVirtualDisplay = [](int, int, int) {};
  h.enterMirror = [] {};
  h.removeLocalDisplayMarker = [] {};
  return h;
}

result<detachedSpec> agentRelaunchSpec(const std::filesystem::path& self) {
  std::string file = self.filename().string();
  std::string folder = self.parent_path().string();
  // cmd reads its line with its own rules (%, &, ^ and quotes all mean
  // something), so only a file name made of plain characters goes into it.
  bool plain = !file.empty() && std::all_of(file.begin(), file.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
  if (!plain || folder.empty()) return fail("Can’t restart Kelvara from " + self.string());
  detachedSpec s;
  s.exe = system32Path("cmd.exe");
  s.rawArgs = "/d /c \"ping -n 3 127.0.0.1 >nul & start \"\" \"" + file + "\" --background\"";
  s.dir = folder;
  s.hidden = true;
  return s;
}

namespace {

result<void> runShutdown(const powerHooks& h, std::vector<std::string> args) {
  processSpec p;
  p.exe = system32Path("shutdown.exe");
  p.args = std::move(args);
  auto out = h.run(p, std::chrono::seconds(30));
  if (!out) return fail(out.error());
  if (out->timedOut) return fail("shutdown: timed out");
  if (out->exitCode != 0) return fail("shutdown: exit status " + std::to_string(out->exitCode));
  return {};
}

}  // namespace

result<void> powerAction(const std::string& action, const powerHooks& h) {
  using namespace std::chrono_literals;
  if (action == "lock") return h.lockWorkStation();
  if (action == "agent") {
    auto spec = agentRelaunchSpec(h.selfExe());
    if (!spec) return fail(spec.error());
    if (auto r = h.startDetached(*spec); !r) return r;
    auto exitFn = h.exitProcess;
    h.later(700ms, [exitFn] { exitFn(0); });
    return {};
  }
  if (action == "sleep") {
    auto keep = h.keepAwake;
    auto suspend = h.suspend;
    h.later(1500ms, [keep, suspend] {
      keep(false);
      if (auto r = suspend(); !r) logf("power sleep: %s", r.error().msg.c_str());
    });
    return {};
  }
  if (action == "restart") return runShutdown(h, {"/r", "/t", "5", "/c", "Kelvara: restarted from the Mac"});
  if (action == "shutdown") return runShutdown(h, {"/s", "/t", "5", "/c", "Kelvara: shut down from the Mac"});
  if (action == "displayoff") {
    h.removeLocalDisplayMarker();
    if (h.hasCurrentStream()) {
      h.setPCDisplayOff(true);
      auto [w, hgt, fps] = h.streamDisplay();
      if (w > 0 && hgt > 0) {
        auto enter = h.enterVirtualDisplay;
        h.later(0ms, [enter, w, hgt, fps] { enter(w, hgt, fps); });
      }
    } else {
      if (auto r = h.monitorOff(); !r) logf("power display off: %s", r.error().msg.c_str());
    }
    return {};
  }
  if (action == "displayon") {
    h.setPCDisplayOff(false);
    if (!h.hasCurrentStream()) {
      if (auto r = h.nudgeMouse(); !r) logf("power display on: %s", r.error().msg.c_str());
    } else if (h.windowModeSessions() <= 0) {
      auto mirror = h.enterMirror;
      h.later(0ms, [mirror] { mirror(); });
    }
    return {};
  }
  return fail("Unknown action");
}

}  // namespace kv
