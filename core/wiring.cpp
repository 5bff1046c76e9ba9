// The pieces of other subsystems that this build has, put into start-up's
// services. As a subsystem lands, its modes and tasks are wired here.
#include "core/services.h"
#include "core/startup.h"

namespace kv {

startupServices startupServicesForThisBuild() {
  startupServices s = notBuiltServices();
  s.alreadyRunning = alreadyRunning;
  return s;
}

}  // namespace kv
