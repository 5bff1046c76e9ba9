#include <cstdlib>

#include "streamhost/desktopvideo.h"
#include "streamhost/encoderargs.h"

namespace kv {

// Here the desktop is an X display; the kinds name hardware this system
// does not have, so every one captures and encodes the same way.
result<std::vector<std::string>> localDesktopArgs(std::string_view, int fps, int kbps, bool windowMode) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == 0) return fail("no X display to capture (DISPLAY is not set)");
  return x11DesktopArgs(display, fps, kbps, windowMode);
}

}  // namespace kv
