#include <windows.h>

#include "base/keepawake.h"

namespace kv {

void applyExecutionState(bool on) {
  // ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED, or ES_CONTINUOUS
  // alone, which clears both.
  ::SetThreadExecutionState(on ? 0x80000003 : 0x80000000);
}

}  // namespace kv
