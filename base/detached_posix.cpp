#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <thread>
#include <cstring>

#include "base/detached.h"
#include "base/scope.h"

namespace kv {

result<void> startDetached(const detachedSpec& spec) {
  std::vector<std::string> args{spec.exe};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The grandchild reports a failed exec through this pipe; a clean exec
  // closes it unread.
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
    if (::fork() != 0) ::_exit(0);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    if (spec.dir && ::chdir(spec.dir->c_str()) != 0) {
      int e = errno;
      (void)!::write(errPipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execv(spec.exe.c_str(), argv.data());
    int e = errno;
    (void)!::write(errPipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(errPipe[1]);
  scopeExit closeRead([&] { ::close(errPipe[0]); });
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int e = 0;
  ssize_t n;
  while ((n = ::read(errPipe[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  if (n == sizeof e) return fail(spec.exe + ": " + std::strerror(e));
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
  std::vector<std::string> args{spec.exe};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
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
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    if (!spec.dir || ::chdir(spec.dir->c_str()) == 0) ::execv(spec.exe.c_str(), argv.data());
    int e = errno;
    (void)!::write(errPipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(errPipe[1]);
  int e = 0;
  ssize_t n;
  while ((n = ::read(errPipe[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(errPipe[0]);
  if (n == sizeof e) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(spec.exe + ": " + std::strerror(e));
  }
  return std::unique_ptr<detachedChild>(new posixChild(child));
}

}  // namespace kv
