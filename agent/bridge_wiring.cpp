#include "agent/bridge_wiring.h"

#include "appwindows/desk.h"
#include "base/selfexe.h"
#include "bridge/openfile.h"
#include "bridge/service.h"
#include "core/config.h"

namespace kv {

namespace {

// The window classifier as opening a file for the Mac asks it.
class deskWindows final : public openWindows {
 public:
  explicit deskWindows(std::shared_ptr<appWindowsDesk> desk) : desk_(std::move(desk)) {}
  std::vector<window> scan(const std::string& match) override {
    std::vector<window> out;
    // Every window for the snapshot and the new-window search; an app's
    // own only as they are shown.
    for (const auto& w : desk_->scanner().scanAppWindows(match, match == "*").windows)
      out.push_back(window{.id = w.ID, .owner = w.Owner, .kind = w.Kind, .exe = w.Exe, .caption = w.Caption,
                           .hidden = w.Hidden});
    return out;
  }
  std::string newForegroundApp(const std::set<uint64_t>& snapshot) override {
    // A match no executable has: any app that came forward counts.
    std::set<hwnd_t> s(snapshot.begin(), snapshot.end());
    return desk_->scanner().newForegroundApp("\x01", s, false);
  }
  // The app catalog's list of helper processes is not built yet: none is one.
  bool helperProcess(const std::string&) override { return false; }

 private:
  std::shared_ptr<appWindowsDesk> desk_;
};

}  // namespace

agentBridge::agentBridge()
    : clip(std::make_shared<clipBridge>(clipBridge::options{})),
      files(std::make_shared<fileBridge>(fileBridge::options{})),
      launches(std::make_shared<openHelperLaunches>()) {}

std::function<bool(std::string_view)> agentBridge::launchedByOpenHelper() const {
  return [l = launches](std::string_view exe) { return l->contains(exe); };
}

void agentBridge::wireApp(appServices& as, peerServices& h, const std::shared_ptr<appWindowsDesk>& desk,
                          const std::shared_ptr<shellHost>& shell) {
  auto f = files;
  open = std::make_shared<openBridge>(openBridge::options{.clock = &systemClock(),
                                                          .windows = std::make_shared<deskWindows>(desk),
                                                          .system = {},
                                                          .launches = launches,
                                                          .receiveDir = [f] { return f->receiveDir(); },
                                                          .selfExe = [] { return selfExecutable(); },
                                                          .settingsDir = [] { return configDir(); }});
  h.bridge = std::make_shared<bridgeHandlers>(clip, shell, files, open);
  addClipTasks(as.tasks, clip);
}

void agentBridge::wireUI(uiServices& ui, App& app) const {
  auto c = clip;
  ui.uiClipImage = [c, &app](httpRequest& req, httpExchange& ex) { return c->uiClipImage(app, req, ex); };
  ui.clipHistory = [c] { return toJSON(c->clipHistory()); };
  ui.clipText = [c](long long id) { return c->clipText(id); };
  ui.clipWrite = [c](const std::string& text) { return c->clipWrite(text); };
  auto f = files;
  ui.registerFiles = [f, &app](httpServer& s) { f->registerFiles(app, s); };
  ui.receivedFiles = [f] { return toJSON(f->receivedFiles()); };
  ui.revealReceived = [f](const std::string& name) { return f->revealReceived(name); };
}

}  // namespace kv
