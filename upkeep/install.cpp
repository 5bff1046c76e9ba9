#include "upkeep/install.h"

#include <system_error>
#include <thread>

#include "base/http.h"
#include "base/listenowner.h"

#include "core/startup.h"
#include "upkeep/cleanup.h"

namespace kv {

installOffer offerFor(bool update, const std::string& version) {
  if (update)
    return {"Update Kelvara", "Kelvara is already installed on this PC. This replaces it with version " + version +
                                  " and keeps your settings."};
  return {"Install Kelvara",
          "Kelvara will be installed on this PC and set up in one go: it shares this PC's disks with your Mac and "
          "lets the Mac answer Windows' own approval prompts. Windows asks for your permission once."};
}

result<void> copyWithRetries(const installNeeds& n, const std::filesystem::path& from,
                             const std::filesystem::path& to) {
  result<void> last;
  for (int attempt = 1; attempt <= copyAttempts; attempt++) {
    last = n.copyFile(from, to);
    if (last) return {};
    if (attempt < copyAttempts) n.sleep(copyPause);
  }
  return last;
}

void endInstalledCopy(const std::filesystem::path& target, uint16_t uiPort) {
  // Only our own installed copy is asked: the panel port may belong to any
  // program.
  if (listenerIsProgram(uiPort, target)) {
    httpClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(uiPort) + "/api/quit";
    req.headers.set("X-Tesmora", "1");
    req.headers.set("Content-Type", "application/json");
    req.body = "{}";
    req.timeout = std::chrono::seconds(5);
    (void)httpDo(req);
    for (int i = 0; i < 50 && alreadyRunning(uiPort); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  endProcessesOf(target);
}

bool maybeInstall(const std::vector<std::string>& args, const installNeeds& n) {
  if (!strayCopy(args, n.self)) return false;
  std::filesystem::path dir = installDir(n.localAppData);
  std::filesystem::path target = dir / "Kelvara.exe";
  std::error_code ec;
  const bool update = std::filesystem::exists(target, ec);
  installOffer offer = offerFor(update, n.version);
  if (!n.askInstall(offer.title, offer.text)) return true;

  if (update) n.endInstalledCopy(target);
  if (auto d = n.makeDir(dir); !d) {
    n.showInstallError(d.error());
    return true;
  }
  if (auto c = copyWithRetries(n, n.self, target); !c) {
    n.showInstallError(c.error());
    return true;
  }
  (void)n.startMenuShortcut(target);
  // Installed but not started would look like nothing happened.
  if (auto s = n.startInstalled(target, dir); !s) n.showInstallError(s.error());
  return true;
}

}  // namespace kv
