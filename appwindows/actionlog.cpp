#include "appwindows/actionlog.h"

#include <cstdio>

#include "base/logonce.h"

namespace kv {

void logActionFailure(std::string_view what, hwnd_t w, const result<void>& r) {
  if (r) return;
  // A long run meets only a handful of causes.
  static onceLog actions("app: ", 64);
  char window[24];
  std::snprintf(window, sizeof window, "%llx", static_cast<unsigned long long>(w));
  actions.note(what, window, r.error());
}

}  // namespace kv
