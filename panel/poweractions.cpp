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
#include "core/handlers.h"
#include "panel/notices.h"
#include "panel/startup_entries.h"

namespace kv {

// ---- Power actions.

result<void> systemPower::startDetached(const detachedSpec& s) { return kv::startDetached(s); }
result<runOutput> systemPower::run(const processSpec& p, std::chrono::milliseconds t) { return runProcess(p, t); }
void systemPower::keepAwake(bool on) { kv::keepAwake(on); }
void systemPower::later(std::chrono::milliseconds d, std::function<void()> fn) { later_.after(d, std::move(fn)); }
std::filesystem::path systemPower::selfExe() { return selfExecutable(); }

result<void> powerControlNotBuilt::powerAction(const std::string& action) {
  return deviceServiceNotBuilt().powerAction(action);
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

result<void> runShutdown(powerSystem& h, std::vector<std::string> args) {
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

result<void> powerAction(const std::string& action, const powerParts& parts) {
  using namespace std::chrono_literals;
  // The delayed steps run on the system's own tasks, which end before it
  // does; the stream and display parts they use go with them.
  powerSystem& h = *parts.system;
  powerSystem* sys = parts.system.get();
  powerStreams& streams = *parts.streams;
  if (action == "lock") return h.lockWorkStation();
  if (action == "agent") {
    auto spec = agentRelaunchSpec(h.selfExe());
    if (!spec) return fail(spec.error());
    if (auto r = h.startDetached(*spec); !r) return r;
    h.later(700ms, [sys] { sys->exitProcess(0); });
    return {};
  }
  if (action == "sleep") {
    h.later(1500ms, [sys] {
      sys->keepAwake(false);
      if (auto r = sys->suspend(); !r) logf("power sleep: %s", r.error().msg.c_str());
    });
    return {};
  }
  if (action == "restart") return runShutdown(h, {"/r", "/t", "5", "/c", "Kelvara: restarted from the Mac"});
  if (action == "shutdown") return runShutdown(h, {"/s", "/t", "5", "/c", "Kelvara: shut down from the Mac"});
  if (action == "displayoff") {
    parts.displays->removeLocalDisplayMarker();
    if (streams.hasCurrentStream()) {
      streams.setPCDisplayOff(true);
      auto [w, hgt, fps] = streams.streamDisplay();
      if (w > 0 && hgt > 0) h.later(0ms, [d = parts.displays, w, hgt, fps] { d->enterVirtualDisplay(w, hgt, fps); });
    } else {
      if (auto r = h.monitorOff(); !r) logf("power display off: %s", r.error().msg.c_str());
    }
    return {};
  }
  if (action == "displayon") {
    streams.setPCDisplayOff(false);
    if (!streams.hasCurrentStream()) {
      if (auto r = h.nudgeMouse(); !r) logf("power display on: %s", r.error().msg.c_str());
    } else if (streams.windowModeSessions() <= 0) {
      h.later(0ms, [d = parts.displays] { d->enterMirror(); });
    }
    return {};
  }
  return fail("Unknown action");
}

}  // namespace kv
