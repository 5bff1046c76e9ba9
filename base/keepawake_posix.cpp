#include "base/keepawake.h"

namespace kv {

// Development builds have no power management to hold.
void applyExecutionState(bool) {}

}  // namespace kv
