// Environment settings a test makes, undone at its end.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"

namespace kv::testing {

// Sets (or, with nullopt, removes) variables and puts the old values back.
class envGuard {
 public:
  envGuard() = default;
  envGuard(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [k, v] : vars) set(k, v);
  }
  // Changes nothing now; puts the variable back at the end as it is now.
  explicit envGuard(const char* keep) { saved_.emplace_back(keep, getEnv(keep)); }
  ~envGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setEnv(it->first.c_str(), *it->second);
      else
        unsetEnv(it->first.c_str());
    }
  }
  envGuard(const envGuard&) = delete;
  envGuard& operator=(const envGuard&) = delete;
  void set(const char* name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, getEnv(name));
    if (value)
      setEnv(name, *value);
    else
      unsetEnv(name);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace kv::testing
