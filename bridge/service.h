// The desktop bridge as the rest of the agent reaches it: the handlers the
// peer server and the message kinds call, and the sync task for the App.
#pragma once

#include <memory>

#include "bridge/clipsync.h"
#include "bridge/shell.h"
#include "core/app.h"
#include "core/handlers.h"

namespace kv {

class bridgeHandlers final : public bridgeService {
 public:
  // A part left empty answers as not built.
  explicit bridgeHandlers(std::shared_ptr<clipBridge> clip, std::shared_ptr<shellHost> shell = nullptr)
      : clip_(std::move(clip)), shell_(std::move(shell)) {}
  httpResponse hClipImage(App& app, httpRequest& req, httpExchange& ex) override {
    return clip_ ? clip_->hClipImage(app, req, ex) : bridgeService::hClipImage(app, req, ex);
  }
  void noteClip(const std::string& text, const std::string& from) override {
    if (clip_) clip_->noteClip(text, from);
  }
  result<void> clipWrite(const std::string& text) override {
    return clip_ ? clip_->clipWrite(text) : bridgeService::clipWrite(text);
  }
  uint64_t clipSequence() override { return clip_ ? clip_->clipSequence() : 0; }
  httpResponse hShell(App& app, httpRequest& req, httpExchange& ex) override {
    return shell_ ? shell_->hShell(app, req, ex) : bridgeService::hShell(app, req, ex);
  }

 private:
  std::shared_ptr<clipBridge> clip_;
  std::shared_ptr<shellHost> shell_;
};

// Adds the clipboard sync to the App's long-lived tasks, in its place after
// the main loop's neighbours.
inline void addClipTasks(appTasks& t, std::shared_ptr<clipBridge> clip) {
  t.add([clip = std::move(clip)](App& app, std::stop_token stop) { clip->clipLoop(app, stop); });
}

}  // namespace kv
