// The window system the viewer opens its windows in: Win32 windows on
// Windows, windows in memory elsewhere.
#pragma once

#include <memory>

#include "base/tasks.h"
#include "macviewer/viewer.h"

namespace kv {

std::shared_ptr<macWindowSystem> systemMacWindows(std::shared_ptr<macGameMode> game, Clock& clock);

}  // namespace kv
