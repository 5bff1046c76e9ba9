#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/process.h"
#include "base/process_sys.h"
#include "base/scope.h"

extern char** environ;

namespace kv {

using steadyClock = std::chrono::steady_clock;

namespace {

std::string sysErr(int err) { return std::system_category().message(err); }

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::vector<std::string> mergedEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [k, v] : extra) {
    std::erase_if(env,
                  [&](const std::string& s) { return s.size() > k.size() && s.starts_with(k) && s[k.size()] == '='; });
    env.push_back(k + "=" + v);
  }
  return env;
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// The child stays a zombie until the process object goes: its pid then keeps
// naming its process group, so killing the group can never hit a stranger.
struct process::state {
  pid_t pid = -1;
  std::optional<int> code;  // seen with WNOWAIT, not yet reaped
  int outFd = -1, errFd = -1;

  ~state() {
    closeFd(outFd);
    closeFd(errFd);
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  std::optional<int> poll() {
    if (code) return code;
    siginfo_t si{};
    int r;
    while ((r = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
    }
    if (r < 0) return code = -1;  // not our child any more (SIGCHLD ignored elsewhere)
    if (si.si_pid != pid) return std::nullopt;
    code = si.si_code == CLD_EXITED ? si.si_status : 128 + si.si_status;
    return code;
  }

  // One wait on both pipes, then one read from each that is ready: at most
  // room(isOut) bytes, handed to take(isOut, bytes, n). An ended pipe is
  // closed. False when the deadline has passed or the wait failed.
  template <class Room, class Take>
  bool readStep(steadyClock::time_point deadline, Room room, Take take) {
    char buf[65536];
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyClock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2];
    int n = 0;
    for (int fd : {outFd, errFd}) {
      if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    }
    int r = ::poll(fds, n, static_cast<int>(std::min<long long>(left, 60000)));
    if (r < 0 && errno != EINTR) return false;
    for (int i = 0; i < n && r > 0; ++i) {
      if (!fds[i].revents) continue;
      bool isOut = fds[i].fd == outFd;
      int& fd = isOut ? outFd : errFd;
      ssize_t got = ::read(fd, buf, std::min(sizeof buf, room(isOut)));
      if (got > 0) {
        take(isOut, buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(fd);
      }
    }
    return true;
  }

  // Reads both pipes until they end or the deadline passes; true when both ended.
  bool drain(runOutput& o, steadyClock::time_point deadline) {
    auto all = [](bool) { return SIZE_MAX; };
    auto take = [&](bool isOut, const char* b, std::size_t n) { (isOut ? o.out : o.err).append(b, n); };
    while (outFd >= 0 || errFd >= 0)
      if (!readStep(deadline, all, take)) return false;
    return true;
  }

  // chunk: how much one read may bring at most, besides what want needs.
  bool readOut(std::string& out, std::size_t want, steadyClock::time_point deadline, std::string* errHead,
               std::size_t errMax, std::size_t chunk = 0) {
    auto room = [&](bool isOut) { return isOut ? std::max(want - out.size(), chunk) : SIZE_MAX; };
    auto take = [&](bool isOut, const char* b, std::size_t n) {
      if (isOut) {
        out.append(b, n);
      } else if (errHead && errHead->size() < errMax) {
        errHead->append(b, std::min(n, errMax - errHead->size()));
      }
    };
    while (out.size() < want) {
      if (outFd < 0) return false;
      if (!readStep(deadline, room, take)) return false;
    }
    return true;
  }
};

process::process() = default;
process::process(std::unique_ptr<state> s) : s_(std::move(s)) {}
process::process(process&&) noexcept = default;
process& process::operator=(process&&) noexcept = default;
process::~process() = default;

int process::pid() const { return s_ ? s_->pid : -1; }

std::optional<int> process::wait(std::chrono::milliseconds timeout) {
  if (!s_) return -1;
  const auto deadline = steadyClock::now() + timeout;
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    if (auto c = s_->poll()) return c;
    auto now = steadyClock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<steadyClock::duration>(delay, deadline - now));
    delay = std::min(delay * 2, std::chrono::milliseconds(20));
  }
}

void process::kill() {
  if (!s_ || s_->pid <= 0) return;
  ::kill(-s_->pid, SIGKILL);
  ::kill(s_->pid, SIGKILL);
}

bool process::drainOutput(runOutput& o, steadyClock::time_point deadline) { return s_->drain(o, deadline); }

bool process::drainErrorOutput(std::string* errHead, std::size_t errMax, steadyClock::time_point deadline) {
  if (!s_) return true;
  char buf[65536];
  int& fd = s_->errFd;
  while (fd >= 0) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyClock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      if (errHead && errHead->size() < errMax)
        errHead->append(buf, std::min(static_cast<std::size_t>(got), errMax - errHead->size()));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      closeFd(fd);
    }
  }
  return true;
}

bool process::readStdout(std::string& out, std::size_t want, steadyClock::time_point deadline, std::string* errHead,
                         std::size_t errMax) {
  return s_ && s_->readOut(out, want, deadline, errHead, errMax);
}

bool process::readStdoutSome(std::string& out, std::size_t max, steadyClock::time_point deadline, std::string* errHead,
                             std::size_t errMax) {
  return s_ && s_->readOut(out, out.size() + 1, deadline, errHead, errMax, max);
}

void process::closeOutput() {
  closeFd(s_->outFd);
  closeFd(s_->errFd);
}

result<process> startProcess(const processSpec& spec) {
  auto st = std::make_unique<process::state>();
  int outP[2] = {-1, -1}, errP[2] = {-1, -1};
  scopeExit closeChildEnds([&] {
    closeFd(outP[1]);
    closeFd(errP[1]);
  });
  if (spec.captureOutput) {
    if (::pipe2(outP, O_CLOEXEC) < 0 || (!spec.errorFile && ::pipe2(errP, O_CLOEXEC) < 0)) {
      int e = errno;
      closeFd(outP[0]);
      closeFd(errP[0]);
      return fail("start " + spec.exe + ": pipe: " + sysErr(e));
    }
    st->outFd = outP[0];
    st->errFd = errP[0];
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  scopeExit faDone([&] { posix_spawn_file_actions_destroy(&fa); });
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (spec.captureOutput) {
    posix_spawn_file_actions_adddup2(&fa, outP[1], 1);
    if (!spec.errorFile) {
      posix_spawn_file_actions_adddup2(&fa, errP[1], 2);
    } else {
      // Opened here rather than in the child, so a file that cannot be
      // created sends the errors to the null device.
      errP[1] = ::open(spec.errorFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (errP[1] >= 0)
        posix_spawn_file_actions_adddup2(&fa, errP[1], 2);
      else
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  // Only stdin/stdout/stderr reach the child, whatever else lacks close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (spec.dir) posix_spawn_file_actions_addchdir_np(&fa, spec.dir->c_str());

  // Own process group (so kill reaches what the child starts), no blocked
  // signals and default handlers (an ignored SIGPIPE must not leak in).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  scopeExit attrDone([&] { posix_spawnattr_destroy(&attr); });
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<std::string> argStore{spec.exe};
  argStore.insert(argStore.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> envStore = mergedEnv(spec.extraEnv);
  auto argv = cStrings(argStore);
  auto envp = cStrings(envStore);

  pid_t pid = -1;
  int err = posix_spawn(&pid, spec.exe.c_str(), &fa, &attr, argv.data(), envp.data());
  if (err != 0) return fail("start " + spec.exe + ": " + sysErr(err));
  st->pid = pid;
  return process(std::move(st));
}

std::string system32Path(std::string_view name) {
  std::string bare(name);
  if (bare.size() > 4 && bare.ends_with(".exe")) bare.resize(bare.size() - 4);
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
    std::string p = dir + bare;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return bare;
}

char pathListSeparator() { return ':'; }

std::string executableEndings() { return ""; }

long long currentProcessId() { return static_cast<long long>(::getpid()); }

}  // namespace kv
