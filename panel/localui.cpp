// The window process's system parts: the theme, the agent's ping and the
// browser fallback.
#include "core/startup.h"
#include "panel/window.h"

namespace kv {

result<bool> systemLocalUI::dark() { return systemDark(); }

bool systemLocalUI::agentAnswers(long port) {
  return port >= 1 && port <= 65535 && alreadyRunning(static_cast<uint16_t>(port));
}

void systemLocalUI::openBrowser(const std::string& addr) { openExternalBrowser(addr); }

}  // namespace kv
