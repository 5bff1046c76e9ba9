#include "streamhost/priority.h"

namespace kv {

// A test machine's encoder keeps the priority it was started with.
void boostProcess(void*) {}
void boostPID(int) {}

}  // namespace kv
