#include "agent/macviewer_wiring.h"

#include "appwindows/gamemode.h"
#include "macviewer/macstream.h"
#include "macviewer/viewerwindows.h"

namespace kv {

namespace {

class gameModeForViewer final : public macGameMode {
 public:
  explicit gameModeForViewer(std::shared_ptr<gameMode> m) : m_(std::move(m)) {}
  bool gamePaused() override { return m_ && m_->active(); }

 private:
  std::shared_ptr<gameMode> m_;
};

class viewerForPanel final : public macViewerService {
 public:
  explicit viewerForPanel(std::shared_ptr<macViewerHost> h) : h_(std::move(h)) {}
  result<void> openMacWindow(const std::string& id, const std::string& title, const std::string& app,
                             const std::string& icon) override {
    return h_->openMacWindow(id, title, app, icon);
  }

 private:
  std::shared_ptr<macViewerHost> h_;
};

}  // namespace

agentMacViewers::agentMacViewers() = default;
agentMacViewers::~agentMacViewers() = default;

void agentMacViewers::make(App& app, std::shared_ptr<gameMode> mode) {
  std::lock_guard lk(mu_);
  if (host_) return;
  macViewerNeeds n{.clock = systemClock()};
  n.peer = std::make_shared<appMacPeer>(app);
  n.game = std::make_shared<gameModeForViewer>(std::move(mode));
  n.windows = systemMacWindows(n.game, n.clock);
  n.frames = systemFrameClock();
  n.newDecoder = [] { return newWICDecoder(); };
  host_ = std::make_shared<macViewerHost>(std::move(n));
}

std::shared_ptr<macViewerService> agentMacViewers::forPanel() {
  std::lock_guard lk(mu_);
  if (!host_) return std::make_shared<macViewerNotBuilt>();
  return std::make_shared<viewerForPanel>(host_);
}

void agentMacViewers::cancelAll() {
  std::shared_ptr<macViewerHost> h;
  {
    std::lock_guard lk(mu_);
    h = host_;
  }
  if (h) h->cancelMacViewers();
}

}  // namespace kv
