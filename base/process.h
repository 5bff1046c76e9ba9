// Child processes: start a program (hidden, output captured), wait with a
// time-out, kill it; and the Windows command-line quoting that goes with it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kv {

struct processSpec {
  std::string exe;  // full path (UTF-8); never searched on PATH
  std::vector<std::string> args;
  bool hidden = true;         // Windows: no console window, first window hidden
  bool captureOutput = true;  // stdout/stderr to pipes; otherwise to the null device
  std::optional<std::string> dir;
  std::vector<std::pair<std::string, std::string>> extraEnv;  // added to (or replacing in) our environment
  // Windows: the window station and desktop the child starts on
  // ("winsta0\\default"); empty starts it on ours.
  std::string desktop;
  // With captureOutput: the error output goes to this file, created afresh,
  // instead of a pipe (to the null device when it cannot be created).
  std::optional<std::string> errorFile;
  // The system's buffer of the output pipe in bytes (Windows).
  unsigned outputBuffer = 65536;
};

struct runOutput {
  int exitCode = -1;  // -1 when the child could not be waited for
  std::string out, err;
  bool timedOut = false;  // the time-out passed before the child and its output were done
};

// A started child. Its stdin is the null device, and it inherits nothing else
// of ours but its output pipes. Dropping a process kills whatever is left of
// it: the child and the programs it started (process group on Linux, job
// object on Windows), so nothing it ran outlives its owner.
class process {
 public:
  process();
  process(process&&) noexcept;
  process& operator=(process&&) noexcept;
  ~process();

  int pid() const;

  // The exit code once the child has ended, or nothing if it still runs after
  // the time-out. On Linux a child ended by a signal reports 128 + signal.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  // Ends the child and every program it started. Safe to call after it ended.
  void kill();

  // Reads stdout and stderr together until both end and the child exits;
  // when the time-out passes first, kills the child and returns what was read
  // with timedOut set. Full pipes never stall the child.
  result<runOutput> readAllOutput(std::chrono::milliseconds timeout);

  // Appends the child's standard output to out until out holds at least want
  // bytes (a read may bring a little more); its error output is read
  // meanwhile and dropped, except that the first errMax bytes of it go to
  // *errHead when given. False when the output ended or the deadline passed
  // first. Never reads much beyond want, however much the child writes.
  bool readStdout(std::string& out, std::size_t want, std::chrono::steady_clock::time_point deadline,
                  std::string* errHead = nullptr, std::size_t errMax = 0);
  // The same for whatever standard output has now: returns after one read
  // that brought at least a byte (at most about max bytes), as a stream
  // reader wants it.
  bool readStdoutSome(std::string& out, std::size_t max, std::chrono::steady_clock::time_point deadline,
                      std::string* errHead = nullptr, std::size_t errMax = 0);

  // Once standard output has ended: reads the error output to its end, the
  // first errMax bytes of it going to *errHead, so a child never blocks on a
  // full error pipe and its last words are kept. False when the deadline
  // passed first.
  bool drainErrorOutput(std::string* errHead, std::size_t errMax, std::chrono::steady_clock::time_point deadline);

  struct state;

 private:
  explicit process(std::unique_ptr<state> s);
  // Reads both pipes until they end (true) or the deadline passes (false).
  bool drainOutput(runOutput& o, std::chrono::steady_clock::time_point deadline);
  void closeOutput();
  std::unique_ptr<state> s_;
  friend result<process> startProcess(const processSpec& spec);
};

result<process> startProcess(const processSpec& spec);

// Starts the program and collects its output; kills it when the time-out passes.
result<runOutput> runProcess(const processSpec& spec, std::chrono::milliseconds timeout);

// Quotes one argument so CommandLineToArgvW (and the C runtime) reads it back
// unchanged: left alone when it needs no quotes, otherwise wrapped in quotes
// with backslashes doubled only where they precede a quote.
std::string quoteArg(std::string_view arg);

// The whole command line: the module path always in quotes (so "C:\Program
// Files\x.exe" can never start "C:\Program.exe"), then each quoted argument.
std::string buildCommandLine(std::string_view exe, const std::vector<std::string>& args);

// This process's id.
long long currentProcessId();

// Where a system tool lives. Windows: the System32 folder + name. Linux (tests
// and development): the name without a trailing ".exe", looked up in
// /usr/sbin, /usr/bin, /sbin and /bin; the bare name when none has it.
std::string system32Path(std::string_view name);

// The search path lookup of a program: the first regular file named name
// plus one of the system's executable endings (PATHEXT on Windows, none on
// Linux) in a folder of PATH, or "".
std::string lookPath(std::string_view name);

}  // namespace kv
