#include "appwindows/oncelog.h"

#include "base/log.h"

namespace kv {

bool onceLog::note(std::string_view what, std::string_view subject, const Error& e) {
  std::string key(what);
  key += '\n';
  key += e.msg;
  {
    std::lock_guard lk(mu_);
    if (seen_.size() >= maxCauses || !seen_.insert(std::move(key)).second) return false;
  }
  std::string line = "app: ";
  line += what;
  if (!subject.empty()) {
    line += ' ';
    line += subject;
  }
  line += ": ";
  line += e.msg;
  logLine(line);
  return true;
}

}  // namespace kv
