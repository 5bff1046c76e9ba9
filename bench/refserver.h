// A reference server from bench/ref (built by scripts/bench.sh into
// $KELVARA_BENCH_REF), started for one benchmark and ended after it. It
// prints "port N" once it listens on 127.0.0.1.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kv::bench {

class refServer {
 public:
  refServer(const std::string& name, std::vector<std::string> args) {
    const char* dir = std::getenv("KELVARA_BENCH_REF");
    if (!dir) {
      error_ = "KELVARA_BENCH_REF is not set: run `make bench`";
      return;
    }
    std::string exe = std::string(dir) + "/" + name;
    int fds[2];
    if (pipe(fds) != 0) {
      error_ = "pipe failed";
      return;
    }
    std::vector<char*> argv{exe.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[128] = {};
    unsigned port = 0;
    if (!out || !std::fgets(line, sizeof line, out) || std::sscanf(line, "port %u", &port) != 1)
      error_ = "no port from " + exe;
    if (out) std::fclose(out);
    port_ = static_cast<std::uint16_t>(port);
  }
  ~refServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  refServer(const refServer&) = delete;
  refServer& operator=(const refServer&) = delete;

  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string error_;
};

}  // namespace kv::bench
