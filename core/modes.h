// The command line: which process mode the arguments name. Arguments are the
// ones after the program name; flags compare byte for byte with the whole
// argument, and a flag whose count rule does not hold is ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum class processMode {
  agent,            // no mode: the per-user agent starts
  finishUpdate,     // --finish-update plan (first argument, count 2)
  localUI,          // --ui address (first argument, count 2)
  systemLauncher,   // --system-launcher anywhere
  systemHost,       // --system-host anywhere
  signInHost,       // --signin-host folder (anywhere, count 2)
  displayWatchdog,  // --display-watchdog pid:handle (anywhere, count 2)
  shellOpen,        // --shell-open path (anywhere, count 2)
  pcShell,          // --pc-shell anywhere: exit code 1 at once
  dropTest,         // --drop-test batch name x y (first argument, count 5)
};

struct modeChoice {
  processMode mode = processMode::agent;
  std::string value;  // plan, address, folder or path; the drop target
  std::string file;   // --drop-test's file
  // --display-watchdog's process id (0 when not a number) and the handle of
  // it the watchdog inherited (0 when the value names none).
  long long pid = 0;
  long long handle = 0;
  long long x = 0, y = 0;
  bool background = false;  // --background seen before any mode (agent only)
  bool firstSetup = false;  // --first-setup anywhere
};

// The mode of the arguments as start-up tests them before anything else.
// The mode named earliest wins.
modeChoice pickMode(const std::vector<std::string>& args);

// The uninstall modes, tested after the ports and the install offer; only
// as the first argument.
enum class uninstallMode { none, finish, uninstall };
uninstallMode pickUninstall(const std::vector<std::string>& args);

// A decimal integer with an optional sign, or 0 when the text is not one.
long long atoiOrZero(std::string_view s);

// Printable name of a mode for log lines ("--system-host").
const char* modeFlag(processMode m);

}  // namespace kv
