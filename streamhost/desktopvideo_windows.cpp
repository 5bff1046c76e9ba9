#include "streamhost/desktopvideo.h"
#include "streamhost/encoderargs.h"

namespace kv {

result<std::vector<std::string>> localDesktopArgs(std::string_view kind, int fps, int kbps, bool windowMode) {
  return desktopEncoderArgs(kind, fps, kbps, windowMode);
}

}  // namespace kv
