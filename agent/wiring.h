// The composition root: start-up's services with every subsystem this build
// has put in its place.
#pragma once

#include <memory>

#include "core/services.h"

namespace kv {

// Start-up with every piece that exists wired in.
std::unique_ptr<startupServices> startupServicesForThisBuild();

}  // namespace kv
