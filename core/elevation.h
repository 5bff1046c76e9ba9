// Running a PowerShell body with administrator rights behind the user's
// approval. The runner lives with the set-up code; other parts (the SYSTEM
// part's install and removal) are handed one through their constructor.
#pragma once

#include <functional>

#include <string>

#include "base/error.h"

namespace kv {

class elevation {
 public:
  virtual ~elevation() = default;
  // Runs the body elevated, or only collects it while a set-up batch opened
  // on this task is gathering bodies (then it succeeds at once).
  virtual result<void> runElevated(const std::string& body) = 0;
  // Runs the body as runElevated does and then after, once the body has
  // run: at the batch's end when the body is only collected.
  virtual result<void> runElevatedThen(const std::string& body, std::function<result<void>()> after) {
    if (auto r = runElevated(body); !r) return r;
    return after ? after() : result<void>{};
  }
  // Runs the body behind an approval prompt of its own now, batch or not.
  virtual result<void> runElevatedNow(const std::string& body) = 0;
};

// Where no runner exists: every run fails with a clear reason.
class elevationNotBuilt final : public elevation {
 public:
  result<void> runElevated(const std::string&) override { return fail("not available on this system"); }
  result<void> runElevatedNow(const std::string&) override { return fail("not available on this system"); }
};

}  // namespace kv
