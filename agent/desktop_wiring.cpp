#include "agent/desktop_wiring.h"

#include "streamhost/desktopvideo.h"
#include "streamhost/encoder.h"

namespace kv {

std::shared_ptr<desktopVideo> desktopVideoFor(std::shared_ptr<appWindowServices> apps,
                                              std::shared_ptr<systemHostServices> host,
                                              std::shared_ptr<mediaTool> media,
                                              std::shared_ptr<encoderLauncher> launcher) {
  desktopVideoDeps v{.clock = systemClock()};
  v.apps = std::move(apps);
  v.host = std::move(host);
  v.media = std::move(media);
  v.launcher = std::move(launcher);
  v.command = systemDesktopEncoderCommand();
  return std::make_shared<desktopPipeline>(std::move(v));
}

}  // namespace kv
