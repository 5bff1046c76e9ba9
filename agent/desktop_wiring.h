// The whole-desktop video of the agent's stream host. Kept apart from the
// other stream wiring: the encoder's headers and the app-window headers
// there each name a byte source of their own.
#pragma once

#include <memory>

#include "streamhost/seams.h"

namespace kv {

class encoderLauncher;

std::shared_ptr<desktopVideo> desktopVideoFor(std::shared_ptr<appWindowServices> apps,
                                              std::shared_ptr<systemHostServices> host,
                                              std::shared_ptr<mediaTool> media,
                                              std::shared_ptr<encoderLauncher> launcher);

}  // namespace kv
