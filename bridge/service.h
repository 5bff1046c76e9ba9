// The desktop bridge as the rest of the agent reaches it: the handlers the
// peer server and the message kinds call, and the sync task for the App.
#pragma once

#include <memory>

#include "bridge/clipsync.h"
#include "bridge/dragout.h"
#include "bridge/drop.h"
#include "bridge/files.h"
#include "bridge/openfile.h"
#include "bridge/shell.h"
#include "core/app.h"
#include "core/handlers.h"

namespace kv {

class bridgeHandlers final : public bridgeServiceNotBuilt {
 public:
  // A part left empty answers as not built.
  explicit bridgeHandlers(std::shared_ptr<clipBridge> clip, std::shared_ptr<shellHost> shell = nullptr,
                          std::shared_ptr<fileBridge> files = nullptr, std::shared_ptr<openBridge> open = nullptr,
                          std::shared_ptr<dropBridge> drop = nullptr, std::shared_ptr<dragOutBridge> dragOut = nullptr)
      : clip_(std::move(clip)),
        shell_(std::move(shell)),
        files_(std::move(files)),
        open_(std::move(open)),
        drop_(std::move(drop)),
        dragOut_(std::move(dragOut)) {}
  httpResponse hClipImage(App& app, httpRequest& req, httpExchange& ex) override {
    return clip_ ? clip_->hClipImage(app, req, ex) : bridgeServiceNotBuilt::hClipImage(app, req, ex);
  }
  void noteClip(const std::string& text, const std::string& from) override {
    if (clip_) clip_->noteClip(text, from);
  }
  result<void> clipWrite(const std::string& text) override {
    return clip_ ? clip_->clipWrite(text) : bridgeServiceNotBuilt::clipWrite(text);
  }
  uint64_t clipSequence() override { return clip_ ? clip_->clipSequence() : 0; }
  httpResponse hDrop(App& app, httpRequest& req, httpExchange& ex) override {
    return drop_ ? drop_->hDrop(app, req, ex) : bridgeServiceNotBuilt::hDrop(app, req, ex);
  }
  httpResponse hDragOut(App& app, httpRequest& req, httpExchange& ex) override {
    return dragOut_ ? dragOut_->hDragOut(app, req, ex) : bridgeServiceNotBuilt::hDragOut(app, req, ex);
  }
  httpResponse hShell(App& app, httpRequest& req, httpExchange& ex) override {
    return shell_ ? shell_->hShell(app, req, ex) : bridgeServiceNotBuilt::hShell(app, req, ex);
  }

  httpResponse hFile(App& app, httpRequest& req, httpExchange& ex) override {
    return files_ ? files_->hFile(app, req, ex) : bridgeServiceNotBuilt::hFile(app, req, ex);
  }
  result<void> revealReceived(const std::string& name) override {
    return files_ ? files_->revealReceived(name) : bridgeServiceNotBuilt::revealReceived(name);
  }

  result<std::string> pcOpenFile(App& app, const std::string& side, const std::string& share,
                                 const std::string& rel) override {
    return open_ ? open_->pcOpenFile(app, side, share, rel) : bridgeServiceNotBuilt::pcOpenFile(app, side, share, rel);
  }
  result<std::string> pcOpenReceived(App& app, const std::string& name) override {
    return open_ ? open_->pcOpenReceived(app, name) : bridgeServiceNotBuilt::pcOpenReceived(app, name);
  }
  result<json> desktopRef(App& app) override {
    return open_ ? open_->desktopRef(app) : bridgeServiceNotBuilt::desktopRef(app);
  }

 private:
  std::shared_ptr<clipBridge> clip_;
  std::shared_ptr<shellHost> shell_;
  std::shared_ptr<fileBridge> files_;
  std::shared_ptr<openBridge> open_;
  std::shared_ptr<dropBridge> drop_;
  std::shared_ptr<dragOutBridge> dragOut_;
};

// Adds the clipboard sync to the App's long-lived tasks, in its place after
// the main loop's neighbours.
inline void addClipTasks(appTasks& t, std::shared_ptr<clipBridge> clip) {
  t.add([clip = std::move(clip)](App& app, std::stop_token stop) { clip->clipLoop(app, stop); });
}

}  // namespace kv
