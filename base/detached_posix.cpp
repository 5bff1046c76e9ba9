#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <thread>
#include <cstring>

#include "base/detached.h"
#include "base/scope.h"

namespace kv {

namespace {

struct forked {
  pid_t pid;
  int errRead;  // the exec's errno arrives here; a clean exec closes it unread
};

// Every descriptor above standard error closes when the child execs: the
// agent's listeners and connections are no business of a program that
// outlives it (an update runner holding the panel's port would keep the
// agent it starts again from coming back). Called between fork and exec, so
// only system calls; where close_range is missing, each descriptor up to
// the limit read before the fork is marked one by one.
void closeOnExecAbove2(int fdLimit) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < fdLimit; fd++) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

int openFileLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > 1 << 20) return 1 << 20;
  return static_cast<int>(rl.rlim_cur);
}

// Forks a child in a session of its own, its standard handles on /dev/null
// and nothing else of ours open but spec.inherit, that runs spec. With orphan, the program runs from a second fork, so it is
// nobody's child here and the first one ends at once.
result<forked> forkSession(const detachedSpec& spec, bool orphan) {
  // Everything the child needs is made before the fork.
  std::vector<std::string> args{spec.exe};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int fdLimit = openFileLimit();
  for (long long fd : spec.inherit) {
    if (fd < 3 || fd >= fdLimit || ::fcntl(static_cast<int>(fd), F_GETFD) < 0)
      return fail("descriptor " + std::to_string(fd) + " cannot be handed to " + spec.exe);
  }
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  pid_t child = ::fork();
  if (child < 0) {
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return fail(std::string("fork: ") + std::strerror(errno));
  }
  if (child == 0) {
    ::close(errPipe[0]);
    ::setsid();
    if (orphan && ::fork() != 0) ::_exit(0);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    // The exec's error pipe is close-on-exec already, so it stays for a
    // failed exec to report through.
    closeOnExecAbove2(fdLimit);
    for (long long fd : spec.inherit) {
      int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
      if (flags >= 0) (void)::fcntl(static_cast<int>(fd), F_SETFD, flags & ~FD_CLOEXEC);
    }
    if (!spec.dir || ::chdir(spec.dir->c_str()) == 0) ::execv(spec.exe.c_str(), argv.data());
    int e = errno;
    (void)!::write(errPipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(errPipe[1]);
  return forked{child, errPipe[0]};
}

// The exec's errno, or 0 when it ran; closes fd.
int execError(int fd) {
  scopeExit closeRead([&] { ::close(fd); });
  int e = 0;
  ssize_t n;
  while ((n = ::read(fd, &e, sizeof e)) < 0 && errno == EINTR) {
  }
  return n == sizeof e ? e : 0;
}

void reapNow(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

result<void> startDetached(const detachedSpec& spec) {
  auto f = forkSession(spec, true);
  if (!f) return fail(f.error());
  reapNow(f->pid);
  if (int e = execError(f->errRead)) return fail(spec.exe + ": " + std::strerror(e));
  return {};
}

namespace {

class posixChild final : public detachedChild {
 public:
  explicit posixChild(pid_t pid) : pid_(pid) {}
  ~posixChild() override {
    // Reaped here if it has ended. One still running is left to run on its
    // own (the starter is usually about to end itself); no thread is left
    // behind to wait for it.
    reap(WNOHANG);
  }
  int pid() const override { return pid_; }
  bool wait(std::chrono::milliseconds timeout) override {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (reap(WNOHANG)) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void kill() override {
    if (ended_ || reap(WNOHANG)) return;
    ::kill(pid_, SIGKILL);
    reap(0);
  }

 private:
  bool reap(int flags) {
    if (ended_) return true;
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &st, flags)) < 0 && errno == EINTR) {
    }
    if (r == pid_ || (r < 0 && errno == ECHILD)) ended_ = true;
    return ended_;
  }
  pid_t pid_;
  bool ended_ = false;
};

}  // namespace

result<std::unique_ptr<detachedChild>> startDetachedKept(const detachedSpec& spec) {
  auto f = forkSession(spec, false);
  if (!f) return fail(f.error());
  if (int e = execError(f->errRead)) {
    reapNow(f->pid);
    return fail(spec.exe + ": " + std::strerror(e));
  }
  return std::unique_ptr<detachedChild>(new posixChild(f->pid));
}

}  // namespace kv
