// Linux: the agent's exit code cannot be read by a process that is not its
// parent, so the watchdog opens nothing and ends at once.
#include "systemhost/recovery.h"

namespace kv {

namespace {

class noWatchdog final : public watchdogSystem {
 public:
  std::unique_ptr<watchedAgent> open(long long) override { return nullptr; }
};

}  // namespace

std::shared_ptr<watchdogSystem> systemWatchdog() { return std::make_shared<noWatchdog>(); }

}  // namespace kv
