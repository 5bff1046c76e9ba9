#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/env.h"
#include "base/log.h"
#include "core/startup.h"

namespace kv {

namespace {

class lockFile final : public instanceLock {
 public:
  explicit lockFile(int fd) : fd_(fd) {}
  ~lockFile() override { ::close(fd_); }

 private:
  int fd_;
};

// A folder only this user can reach: the runtime folder, else one of ours
// under /tmp. Empty when neither is safe to use.
std::string lockFolder() {
  std::string run = envOr("XDG_RUNTIME_DIR");
  if (!run.empty() && run[0] == '/') return run;
  std::string dir = "/tmp/kelvara-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return "";
  return dir;
}

}  // namespace

std::unique_ptr<instanceLock> tryInstanceLock(uint16_t uiPort) {
  std::string dir = lockFolder();
  if (dir.empty()) {
    logf("start: no private folder for the instance lock");
    return std::make_unique<instanceLock>();
  }
  std::string path = dir + "/kelvara-agent-" + std::to_string(uiPort) + ".lock";
  // Close-on-exec: a child (the display watchdog) must not keep the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    logf("start: instance lock %s: cannot open", path.c_str());
    return std::make_unique<instanceLock>();
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<lockFile>(fd);
}

// DPI awareness and the priority class are Windows matters. The C
// library's allocator would give each new thread an arena of its own (up to
// eight per core), and every arena keeps what its busiest moment took; the
// agent's short-lived connection and message threads then leave the
// resident memory rising in steps. Two arenas hold it flat.
void processInit() { ::mallopt(M_ARENA_MAX, 2); }

}  // namespace kv
