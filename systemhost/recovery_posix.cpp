// Linux: the agent's exit code cannot be read by a process that is not its
// parent, so the watchdog adopts nothing and ends at once. The agent still
// hands it a pidfd of its own, so the watchdog is started the same way on
// both systems.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "systemhost/recovery.h"

namespace kv {

namespace {

class noWatchdog final : public watchdogSystem {
 public:
  result<long long> shareSelf() override {
    // Close-on-exec like every descriptor here: only a start that lists it
    // hands it on.
    long fd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
    if (fd < 0) return fail(std::string("pidfd_open: ") + std::strerror(errno));
    return static_cast<long long>(fd);
  }
  void unshare(long long handle) override { ::close(static_cast<int>(handle)); }
  std::unique_ptr<watchedAgent> adopt(long long, long long) override { return nullptr; }
};

}  // namespace

std::shared_ptr<watchdogSystem> systemWatchdog() { return std::make_shared<noWatchdog>(); }

}  // namespace kv
