#include "appwindows/actionlog.h"

#include <mutex>
#include <set>
#include <string>

#include "base/log.h"

namespace kv {

void logActionFailure(std::string_view what, hwnd_t w, const result<void>& r) {
  if (r) return;
  static std::mutex mu;
  static std::set<std::string> logged;
  std::string cause(what);
  cause += ": ";
  cause += r.error().msg;
  {
    std::lock_guard lk(mu);
    // Bounded: a long run meets only a handful of causes.
    if (logged.size() >= 64) logged.clear();
    if (!logged.insert(cause).second) return;
  }
  logf("app: %.*s %llx: %s", static_cast<int>(what.size()), what.data(), static_cast<unsigned long long>(w),
       r.error().msg.c_str());
}

}  // namespace kv
