#include <cstdlib>

#include "panel/devicecontrol.h"

namespace kv {

// A Linux development build has no workstation to lock or monitors to
// switch; those steps answer as the system would when nothing is there.
result<void> systemPower::lockWorkStation() { return fail("LockWorkStation: not available on this system"); }
result<void> systemPower::suspend() { return {}; }
result<void> systemPower::monitorOff() { return {}; }
result<void> systemPower::nudgeMouse() { return {}; }
void systemPower::exitProcess(int code) { std::exit(code); }

}  // namespace kv
