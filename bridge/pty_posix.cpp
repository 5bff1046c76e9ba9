// /bin/sh in a pty. The master is both the input and the output side, so it
// is closed last; a self-pipe wakes a read or write that was called off.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/env.h"
#include "bridge/pty.h"

namespace kv {

namespace {

std::string sysErr(const char* step, int err) { return std::string(step) + ": " + std::strerror(err); }

// A wake-up that stays set once raised.
class wakePipe {
 public:
  wakePipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~wakePipe() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return fds_[0] >= 0; }
  int fd() const { return fds_[0]; }
  void raise() {
    char c = 1;
    (void)!::write(fds_[1], &c, 1);
  }

 private:
  int fds_[2] = {-1, -1};
};

class posixPty final : public ptyProcess {
 public:
  posixPty(int master, pid_t pid) : master_(master), pid_(pid) {}
  ~posixPty() override {
    terminate();
    closeConsole();
    closeOutput();
  }

  int pid() const override { return pid_; }

  result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      if (!waitFor(POLLIN, readWake_)) return fail("read cancelled");
      ssize_t got = ::read(master_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EAGAIN || errno == EINTR) continue;
      // EIO: every process on the terminal's side has closed it.
      return fail(sysErr("read", errno));
    }
  }

  result<void> write(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (!waitFor(POLLOUT, writeWake_)) return fail("write cancelled");
      ssize_t put = ::write(master_, bytes.data(), bytes.size());
      if (put < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return fail(sysErr("write", errno));
      }
      bytes.remove_prefix(static_cast<size_t>(put));
    }
    return {};
  }

  void resize(uint16_t cols, uint16_t rows) override {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    ::ioctl(master_, TIOCSWINSZ, &ws);
  }

  void wait() override {
    // Waits without reaping, so the process id stays this child's until
    // closeConsole and a late terminate can never reach another process.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }

  void terminate() override {
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  void cancelInput() override { writeWake_.raise(); }

  void closeConsole() override {
    if (reaped_) return;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

  void cancelRead() override { readWake_.raise(); }

  void closeOutput() override {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

 private:
  // Waits until the master is ready for ev or the wake-up is raised.
  bool waitFor(short ev, const wakePipe& wake) {
    pollfd p[2] = {{master_, ev, 0}, {wake.fd(), POLLIN, 0}};
    for (;;) {
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (p[1].revents != 0) return false;
      if (p[0].revents != 0) return true;
    }
  }

  int master_;
  pid_t pid_;
  bool reaped_ = false;
  wakePipe readWake_, writeWake_;
};

class posixPtyStarter final : public ptyStarter {
 public:
  posixPtyStarter(std::string program, std::vector<std::string> args)
      : program_(std::move(program)), args_(std::move(args)) {}
  result<std::unique_ptr<ptyProcess>> start(uint16_t cols, uint16_t rows) override {
    // Everything the child needs is ready before the fork: after it only
    // async-signal-safe calls run there.
    std::string home = envOr("HOME");
    if (home.empty()) home = "/";
    std::vector<char*> argv;
    argv.push_back(program_.data());
    for (auto& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return fail(std::strerror(errno));
    if (pid == 0) {
      if (::chdir(home.c_str()) != 0) (void)!::chdir("/");
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    return std::make_unique<posixPty>(master, pid);
  }

 private:
  std::string program_;
  std::vector<std::string> args_;
};

}  // namespace

std::shared_ptr<ptyStarter> ptyRunning(std::string program, std::vector<std::string> args) {
  return std::make_shared<posixPtyStarter>(std::move(program), std::move(args));
}

std::shared_ptr<ptyStarter> systemPty() { return ptyRunning("/bin/sh", {}); }

}  // namespace kv
