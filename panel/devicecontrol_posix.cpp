#include <cstdlib>

#include "panel/devicecontrol.h"

namespace kv {

// A Linux development build has no workstation to lock or monitors to
// switch; those steps answer as the system would when nothing is there.
powerHooks systemPowerHooks() {
  powerHooks h = commonPowerHooks();
  h.lockWorkStation = []() -> result<void> { return fail("LockWorkStation: not available on this system"); };
  h.suspend = []() -> result<void> { return {}; };
  h.monitorOff = []() -> result<void> { return {}; };
  h.nudgeMouse = []() -> result<void> { return {}; };
  h.exitProcess = [](int code) { std::exit(code); };
  return h;
}

}  // namespace kv
