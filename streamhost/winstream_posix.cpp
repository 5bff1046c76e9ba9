#include <cstdlib>

#include "streamhost/encoderargs.h"
#include "streamhost/winstream.h"

namespace kv {

// No window capture and no hardware encoders here: the window's place on
// the X display, with the software encoder's list.
result<std::vector<std::string>> localWindowArgs(const windowEncoderSpec& e) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == 0) return fail("no X display to capture (DISPLAY is not set)");
  if (e.rect.width() < 2 || e.rect.height() < 2) return fail("the window has no area to capture");
  auto a = x11WindowArgs(display, e.rect.left, e.rect.top, e.rect.width(), e.rect.height(), e.rate, e.budget, e.kbps);
  softwareThreads(a, e.threads);
  return a;
}

}  // namespace kv
