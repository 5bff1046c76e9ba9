#include "base/logonce.h"

#include "base/log.h"

namespace kv {

bool onceLog::note(std::string_view what, std::string_view subject, const Error& e) {
  std::string cause(what);
  cause += '\n';
  cause += e.msg;
  {
    std::lock_guard lk(mu_);
    if (seen_.contains(cause)) return false;
    if (seen_.size() >= remember_) seen_.clear();
    seen_.insert(std::move(cause));
  }
  std::string line = prefix_;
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

void logOnce(std::string_view what, const Error& e) {
  static onceLog process;
  process.note(what, {}, e);
}

}  // namespace kv
