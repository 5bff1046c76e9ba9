#include "upkeep/install.h"

#include <system_error>
#include <thread>

#include "base/detached.h"
#include "base/http.h"
#include "base/panelheader.h"
#include "base/listenowner.h"
#include "base/pathtext.h"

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

result<void> copyWithRetries(installSystem& sys, Clock& clock, const std::filesystem::path& from,
                             const std::filesystem::path& to) {
  result<void> last;
  for (int attempt = 1; attempt <= copyAttempts; attempt++) {
    last = sys.copyFile(from, to);
    if (last) return {};
    if (attempt < copyAttempts) clock.sleepFor(copyPause);
  }
  return last;
}

void endInstalledCopy(const std::filesystem::path& target, uint16_t uiPort) {
  // Only our own installed copy is asked: the panel port may belong to any
  // program.
  if (listenerIsProgram(uiPort, target)) {
    (void)panelPost(uiPort, "/api/quit", std::chrono::seconds(5));
    for (int i = 0; i < 50 && alreadyRunning(uiPort); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  endProcessesOf(target);
}

bool maybeInstall(const std::vector<std::string>& args, const installNeeds& n, installSystem& sys, Clock& clock) {
  if (!strayCopy(args, n.self)) return false;
  std::filesystem::path dir = installDir(n.localAppData);
  std::filesystem::path target = dir / "Kelvara.exe";
  std::error_code ec;
  const bool update = std::filesystem::exists(target, ec);
  installOffer offer = offerFor(update, n.version);
  if (!sys.askInstall(offer.title, offer.text)) return true;

  if (update) sys.endInstalledCopy(target);
  if (auto d = sys.makeDir(dir); !d) {
    sys.showInstallError(d.error());
    return true;
  }
  if (auto c = copyWithRetries(sys, clock, n.self, target); !c) {
    sys.showInstallError(c.error());
    return true;
  }
  (void)sys.startMenuShortcut(target);
  // Installed but not started would look like nothing happened.
  if (auto s = sys.startInstalled(target, dir); !s) sys.showInstallError(s.error());
  return true;
}

namespace {

class systemInstallParts final : public installSystem {
 public:
  explicit systemInstallParts(uint16_t uiPort) : uiPort_(uiPort) {}
  bool askInstall(const std::string& title, const std::string& text) override { return kv::askInstall(title, text); }
  void showInstallError(const Error& e) override { kv::showInstallError(e); }
  void endInstalledCopy(const std::filesystem::path& target) override { kv::endInstalledCopy(target, uiPort_); }
  result<void> makeDir(const std::filesystem::path& dir) override {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("create " + pathUtf8(dir) + ": " + ec.message());
    return {};
  }
  result<void> copyFile(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return kv::copyFile(from, to);
  }
  result<void> startMenuShortcut(const std::filesystem::path& target) override { return kv::startMenuShortcut(target); }
  result<void> startInstalled(const std::filesystem::path& target, const std::filesystem::path& dir) override {
    detachedSpec d;
    d.exe = pathUtf8(target);
    d.args = {"--first-setup"};
    d.hidden = false;
    d.dir = pathUtf8(dir);
    return startDetached(d);
  }

 private:
  uint16_t uiPort_;
};

}  // namespace

std::unique_ptr<installSystem> systemInstall(uint16_t uiPort) { return std::make_unique<systemInstallParts>(uiPort); }

}  // namespace kv
