// Failed system lookups, logged the first time each cause is seen. The
// catalog asks for paths, names and icons of many processes and files, and
// again on every request: the same refusal for every protected process, or
// the same missing file asked for again and again, reaches the log once.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv {

class onceLog {
 public:
  // Logs "app: <what> <subject>: <error>" (no subject when it is empty) unless an error of the same kind
  // (what) with the same text was logged before. Returns whether it logged.
  bool note(std::string_view what, std::string_view subject, const Error& e);

  // How many causes are remembered; later new ones are no longer logged.
  static constexpr size_t maxCauses = 64;

 private:
  std::mutex mu_;
  std::set<std::string> seen_;  // what, a line feed, the error's text
};

}  // namespace kv
