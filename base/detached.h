// Programs started to outlive us: a console the user opens, or the next
// copy of the agent that takes over after this one ends. Unlike `process`,
// nothing here kills the child when the starter goes away.
#pragma once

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
};

// The command line startDetached hands the system for spec (Windows rules).
std::string detachedCommandLine(const detachedSpec& spec);

// Starts the program and does not wait for it; the child inherits no handle
// of ours and is not tied to our lifetime.
result<void> startDetached(const detachedSpec& spec);

}  // namespace kv
