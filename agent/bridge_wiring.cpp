#include "agent/bridge_wiring.h"

#include "agent/drag_wiring.h"
#include "appwindows/catalog.h"
#include "appwindows/desk.h"
#include "base/selfexe.h"
#include "bridge/openfile.h"
#include "bridge/service.h"
#include "bridge/shell.h"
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
      out.push_back(
          window{.id = w.ID, .owner = w.Owner, .kind = w.Kind, .exe = w.Exe, .caption = w.Caption, .hidden = w.Hidden});
    return out;
  }
  std::string newForegroundApp(const std::set<uint64_t>& snapshot) override {
    // A match no executable has: any app that came forward counts.
    std::set<hwnd_t> s(snapshot.begin(), snapshot.end());
    return desk_->scanner().newForegroundApp("\x01", s, false);
  }
  // Windows' helpers (a UWP app's frame, "Open with", ...) from the app catalog.
  bool helperProcess(const std::string& exe) override { return kv::helperProcess(exe); }

 private:
  std::shared_ptr<appWindowsDesk> desk_;
};

}  // namespace

std::shared_ptr<openWindows> openWindowsOver(std::shared_ptr<appWindowsDesk> desk) {
  return std::make_shared<deskWindows>(std::move(desk));
}

namespace {

// The panel's terminal, picture, clipboard-history, copy, send, received and
// reveal routes.
class panelSide final : public panelBridge {
 public:
  panelSide(App& app, std::shared_ptr<clipBridge> clip, std::shared_ptr<fileBridge> files,
            std::shared_ptr<shellHost> shell)
      : app_(app), clip_(std::move(clip)), files_(std::move(files)), shell_(std::move(shell)) {}
  void registerTerminal(httpServer& srv) override { shell_->registerTerminal(srv); }
  void registerFiles(httpServer& srv) override { files_->registerFiles(app_, srv); }
  httpResponse clipImage(httpRequest& req, httpExchange& ex) override { return clip_->uiClipImage(app_, req, ex); }
  json receivedFiles() override { return toJSON(files_->receivedFiles()); }
  result<void> revealReceived(const std::string& name) override { return files_->revealReceived(name); }
  json clipHistory() override { return toJSON(clip_->clipHistory()); }
  std::optional<std::string> clipText(long long id) override { return clip_->clipText(id); }
  result<void> clipWrite(const std::string& text) override { return clip_->clipWrite(text); }
  void clipSeen(const std::string& text) override { clip_->clipSeen(text); }

 private:
  App& app_;
  std::shared_ptr<clipBridge> clip_;
  std::shared_ptr<fileBridge> files_;
  std::shared_ptr<shellHost> shell_;
};

}  // namespace

agentBridge::agentBridge()
    : clip(
          std::make_shared<clipBridge>(clipBridge::options{.board = systemClipboard(),
                                                           .clock = systemClock(),
                                                           .http = [](const httpClientRequest& r) { return httpDo(r); },
                                                           .state = std::make_shared<clipState>()})),
      files(std::make_shared<fileBridge>(fileBridge::options{
          .clock = systemClock(), .receiveDir = defaultReceiveDir(), .system = systemFileBridge()})),
      launches(std::make_shared<openHelperLaunches>(systemClock())) {}

void agentBridge::wireApp(appServices& as, peerServices& h, const std::shared_ptr<appWindowsDesk>& desk,
                          const std::shared_ptr<shellHost>& shell, const std::shared_ptr<agentDrags>& drags) {
  open = std::make_shared<openBridge>(openBridge::options{
      .clock = systemClock(),
      .windows = openWindowsOver(desk),
      .system = systemOpener(),
      .launches = launches,
      .folders = {.receive = files->receiveDir(), .selfExe = selfExecutable(), .settings = configDir()}});
  bridgeParts parts;
  parts.clip = clip;
  if (shell) parts.shell = shell;
  parts.files = files;
  parts.open = open;
  if (drags && drags->drop) parts.drop = drags->drop;
  if (drags && drags->out) parts.dragOut = drags->out;
  h.bridge = std::make_shared<bridgeHandlers>(std::move(parts));
  addClipTasks(as.tasks, clip);
  // Before the peer server takes the first transfer.
  files->removeLeftParts();
}

std::shared_ptr<panelBridge> agentBridge::forPanel(App& app, std::shared_ptr<shellHost> shell) const {
  return std::make_shared<panelSide>(app, clip, files, std::move(shell));
}

}  // namespace kv
