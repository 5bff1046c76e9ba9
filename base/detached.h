// Programs started to outlive us: a console the user opens, or the next
// copy of the agent that takes over after this one ends. Unlike `process`,
// nothing here kills the child when the starter goes away.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kv {

struct detachedSpec {
  std::string exe;                // full path; never searched on PATH
  std::vector<std::string> args;  // each quoted with quoteArg
  // Windows only: the text after the program name, passed as it is instead
  // of args (for programs that parse their own command line, like cmd).
  std::optional<std::string> rawArgs;
  bool hidden = true;  // no console window, first window hidden
  std::optional<std::string> dir;
  // Handles (Windows; each made inheritable by its owner) or descriptors
  // (Linux; 3 and up) the child is to hold at the same values. It inherits
  // these and nothing else of ours.
  std::vector<long long> inherit;
};

// The command line startDetached hands the system for spec (Windows rules).
std::string detachedCommandLine(const detachedSpec& spec);

// Starts the program and does not wait for it; the child inherits no handle
// of ours but spec.inherit and is not tied to our lifetime.
result<void> startDetached(const detachedSpec& spec);

// A program started the same way whose handle we keep, so that it can be
// waited for or ended; dropping it releases the handle and the program
// goes on.
class detachedChild {
 public:
  virtual ~detachedChild() = default;
  virtual int pid() const = 0;
  // Whether it ended within the wait.
  virtual bool wait(std::chrono::milliseconds timeout) = 0;
  // Ends it through the handle it was started with (never by name or by a
  // pid that may have been reused) and waits for its end.
  virtual void kill() = 0;
};
result<std::unique_ptr<detachedChild>> startDetachedKept(const detachedSpec& spec);

}  // namespace kv
