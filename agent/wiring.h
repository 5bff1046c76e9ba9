// The composition root: start-up's services with every subsystem this build
// has put in its place.
#pragma once

#include "core/services.h"

namespace kv {

// notBuiltServices with every piece that exists wired in.
startupServices startupServicesForThisBuild();

}  // namespace kv
