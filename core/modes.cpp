#include "core/modes.h"

#include <limits>

namespace kv {

long long atoiOrZero(std::string_view s) {
  if (s.empty()) return 0;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  unsigned long long n = 0;
  const unsigned long long limit = neg ? 9223372036854775808ull : 9223372036854775807ull;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return 0;
    n = n * 10 + static_cast<unsigned>(s[i] - '0');
    if (n > limit) return 0;  // out of range reads as not a number
  }
  if (neg) return n == 9223372036854775808ull ? std::numeric_limits<long long>::min() : -static_cast<long long>(n);
  return static_cast<long long>(n);
}

modeChoice pickMode(const std::vector<std::string>& args) {
  modeChoice c;
  const size_t count = args.size();
  if (count == 2 && args[0] == "--finish-update") {
    c.mode = processMode::finishUpdate;
    c.value = args[1];
    return c;
  }
  if (count == 2 && args[0] == "--ui") {
    c.mode = processMode::localUI;
    c.value = args[1];
    return c;
  }
  for (const auto& a : args)
    if (a == "--first-setup") c.firstSetup = true;
  for (const auto& a : args) {
    if (a == "--background") {
      c.background = true;
    } else if (a == "--system-launcher") {
      c.mode = processMode::systemLauncher;
    } else if (a == "--system-host") {
      c.mode = processMode::systemHost;
    } else if (a == "--signin-host" && count == 2) {
      c.mode = processMode::signInHost;
      c.value = args[1];
    } else if (a == "--display-watchdog" && count == 2) {
      c.mode = processMode::displayWatchdog;
      // "pid:handle"; an older agent gave the id alone.
      std::string_view v = args[1];
      auto colon = v.find(':');
      c.pid = atoiOrZero(v.substr(0, colon));
      if (colon != std::string_view::npos) c.handle = atoiOrZero(v.substr(colon + 1));
    } else if (a == "--shell-open" && count == 2) {
      c.mode = processMode::shellOpen;
      c.value = args[1];
    } else if (a == "--pc-shell") {
      c.mode = processMode::pcShell;
    } else if (a == "--drop-test" && count == 5 && args[0] == a) {
      c.mode = processMode::dropTest;
      c.value = args[1];
      c.file = args[2];
      c.x = atoiOrZero(args[3]);
      c.y = atoiOrZero(args[4]);
    }
    if (c.mode != processMode::agent) {
      c.background = false;  // only the agent looks at it
      return c;
    }
  }
  return c;
}

uninstallMode pickUninstall(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[0] == "--uninstall-finish") return uninstallMode::finish;
  if (!args.empty() && args[0] == "--uninstall") return uninstallMode::uninstall;
  return uninstallMode::none;
}

const char* modeFlag(processMode m) {
  switch (m) {
    case processMode::agent:
      return "agent";
    case processMode::finishUpdate:
      return "--finish-update";
    case processMode::localUI:
      return "--ui";
    case processMode::systemLauncher:
      return "--system-launcher";
    case processMode::systemHost:
      return "--system-host";
    case processMode::signInHost:
      return "--signin-host";
    case processMode::displayWatchdog:
      return "--display-watchdog";
    case processMode::shellOpen:
      return "--shell-open";
    case processMode::pcShell:
      return "--pc-shell";
    case processMode::dropTest:
      return "--drop-test";
  }
  return "?";
}

}  // namespace kv
