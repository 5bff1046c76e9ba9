#include "macviewer/viewer.h"

namespace kv {

std::shared_ptr<frameClock> systemFrameClock() { return std::make_shared<frameClockNotBuilt>(); }

}  // namespace kv
