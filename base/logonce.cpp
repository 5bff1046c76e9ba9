#include "base/logonce.h"

#include <mutex>
#include <set>
#include <string>

#include "base/log.h"

namespace kv {

void logOnce(std::string_view what, const Error& e) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> seen;
  std::string line(what);
  line += ": ";
  line += e.msg;
  {
    std::lock_guard lk(mu);
    if (seen.contains(line)) return;
    if (seen.size() >= 256) seen.clear();
    seen.insert(line);
  }
  logLine(line);
}

}  // namespace kv
