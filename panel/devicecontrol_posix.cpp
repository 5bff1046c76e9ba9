#include <cstdlib>
#include <thread>

#include "base/selfexe.h"
#include "panel/devicecontrol.h"
#include "panel/keepawake.h"

namespace kv {

// A Linux development build has no workstation to lock or monitors to
// switch; those steps answer as the system would when nothing is there.
powerHooks systemPowerHooks() {
  powerHooks h;
  h.lockWorkStation = []() -> result<void> { return fail("LockWorkStation: not available on this system"); };
  h.startDetached = [](const detachedSpec& s) { return startDetached(s); };
  h.run = [](const processSpec& p, std::chrono::milliseconds t) { return runProcess(p, t); };
  h.suspend = [] {};
  h.monitorOff = [] {};
  h.nudgeMouse = [] {};
  h.exitProcess = [](int code) { std::exit(code); };
  h.keepAwake = [](bool on) { keepAwake(on); };
  h.later = [](std::chrono::milliseconds d, std::function<void()> fn) {
    std::thread([d, fn = std::move(fn)] {
      std::this_thread::sleep_for(d);
      fn();
    }).detach();
  };
  h.selfExe = [] { return selfExecutable(); };
  h.hasCurrentStream = [] { return false; };
  h.windowModeSessions = [] { return 0; };
  h.streamDisplay = [] { return std::tuple<int, int, int>{0, 0, 0}; };
  h.enterVirtualDisplay = [](int, int, int) {};
  h.enterMirror = [] {};
  h.removeLocalDisplayMarker = [] {};
  return h;
}

}  // namespace kv

namespace kv {

// No Sunshine on a Linux development machine.
bool listenerIsProgram(uint16_t, const std::filesystem::path&) { return false; }

}  // namespace kv
