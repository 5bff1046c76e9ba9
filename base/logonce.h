// A failure that repeats on every call (a check run per request, a value
// read per poll, a refusal for every protected process) leaves one line in
// the log, not one per call.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv {

// One memory of the causes already logged.
class onceLog {
 public:
  explicit onceLog(std::string prefix = {}, std::size_t remember = 256)
      : prefix_(std::move(prefix)), remember_(remember) {}

  // Logs "<prefix><what>[ <subject>]: <error>" unless the same what and
  // error text were logged before; the subject (which process, which file,
  // which window) is not part of the cause. Returns whether it logged. When
  // the memory is full it starts over.
  bool note(std::string_view what, std::string_view subject, const Error& e);
  bool note(std::string_view what, const Error& e) { return note(what, {}, e); }

 private:
  const std::string prefix_;
  const std::size_t remember_;
  std::mutex mu_;
  std::set<std::string, std::less<>> seen_;  // what, a line feed, the error's text
};

// Logs "what: <e>" the first time this very line comes, in one memory for
// the whole process.
void logOnce(std::string_view what, const Error& e);

}  // namespace kv
