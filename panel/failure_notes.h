// Failures of something asked over and over (every sample, every request):
// each source's failure is logged once, and again only when its text changes.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace kv {

class failureNotes {
 public:
  // prefix starts each line: "<prefix>: <source>: <error>".
  explicit failureNotes(std::string prefix) : prefix_(std::move(prefix)) {}

  void note(std::string_view source, const Error& e) {
    std::lock_guard lk(mu_);
    auto it = last_.find(source);
    if (it != last_.end() && it->second == e.msg) return;
    if (it == last_.end()) it = last_.emplace(std::string(source), std::string()).first;
    it->second = e.msg;
    logf("%s: %.*s: %s", prefix_.c_str(), static_cast<int>(source.size()), source.data(), e.msg.c_str());
  }

 private:
  std::string prefix_;
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> last_;
};

}  // namespace kv
