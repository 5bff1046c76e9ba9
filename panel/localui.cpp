// The window process as the program runs it: the platform's window, the
// theme, the agent's ping and the browser fallback.
#include "core/config.h"
#include "core/startup.h"
#include "panel/window.h"

namespace kv {

void runLocalUI(const std::string& addr) {
  auto win = makePanelWindow();
  localUIDeps d;
  d.window = win.get();
  d.dark = systemDark;
  d.ping = [](long port) { return port >= 1 && port <= 65535 && alreadyRunning(static_cast<uint16_t>(port)); };
  d.browser = openExternalBrowser;
  d.userData = configDir() / "WebView";
  runLocalUI(addr, d);
}

}  // namespace kv
