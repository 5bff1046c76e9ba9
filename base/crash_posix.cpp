// Crash output into the log: a fatal signal or an uncaught C++ exception
// appends "panic: ..." and a stack, which the next start's crash note finds.
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/crash.h"
#include "base/crash_sys.h"

namespace kv {

namespace {

int crashFd = -1;

void putNumber(long long v) {
  char buf[24];
  int i = 23;
  buf[i] = '\0';
  bool neg = v < 0;
  unsigned long long u = neg ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u && i > 1);
  if (neg) buf[--i] = '-';
  crash::put(buf + i);
}

void putHex(unsigned long long u) {
  char buf[20];
  int i = 19;
  buf[i] = '\0';
  do {
    buf[--i] = "0123456789abcdef"[u & 15];
    u >>= 4;
  } while (u && i > 2);
  buf[--i] = 'x';
  buf[--i] = '0';
  crash::put(buf + i);
}

const char* signalText(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "invalid memory address or nil pointer dereference (SIGSEGV)";
    case SIGBUS:
      return "bus error (SIGBUS)";
    case SIGFPE:
      return "floating point exception (SIGFPE)";
    case SIGILL:
      return "illegal instruction (SIGILL)";
    case SIGABRT:
      return "aborted (SIGABRT)";
    default:
      return "fatal signal";
  }
}

void onSignal(int sig, siginfo_t* info, void*) {
  if (crash::claim()) {
    crash::put("\npanic: ");
    crash::put(signalText(sig));
    crash::put(" [signal ");
    putNumber(sig);
    crash::put(" addr=");
    putHex(reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr));
    crash::put("]\n");
    crash::putStack();
  }
  crash::exit();
}

}  // namespace

namespace crash {

void put(const char* s) {
  if (crashFd < 0) return;
  size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(crashFd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void putStack() {
  void* frames[48];
  int n = ::backtrace(frames, 48);
  put("\nstack:\n");
  if (crashFd >= 0) ::backtrace_symbols_fd(frames, n, crashFd);
}

void exit() { ::_exit(2); }

}  // namespace crash

void installCrashReport(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (crashFd >= 0) ::close(crashFd);
  crashFd = fd;
  // backtrace() loads its unwinder on first use; do that now, not inside
  // a signal handler.
  void* warm[1];
  ::backtrace(warm, 1);

  static char altStack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = altStack;
  ss.ss_size = sizeof altStack;
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = onSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
  std::set_terminate(crash::onTerminate);
}

}  // namespace kv
