#include "macviewer/viewerwindows.h"
#include "macviewer/memorywindows.h"

namespace kv {

std::shared_ptr<macWindowSystem> systemMacWindows(std::shared_ptr<macGameMode> game, Clock& clock) {
  return std::make_shared<macMemoryWindows>(std::move(game), clock);
}

}  // namespace kv
