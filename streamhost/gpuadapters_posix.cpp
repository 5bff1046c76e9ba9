#include "streamhost/encoderplan.h"

namespace kv {

// No DXGI here: every window gets the plan for unknown adapters.
std::vector<gpuAdapter> enumGPUAdapters() { return {}; }

}  // namespace kv
