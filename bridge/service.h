// The desktop bridge as the rest of the agent reaches it: the handlers the
// peer server and the message kinds call, and the sync task for the App.
#pragma once

#include <memory>

#include "bridge/clipsync.h"
#include "core/app.h"
#include "core/handlers.h"

namespace kv {

class bridgeHandlers final : public bridgeService {
 public:
  explicit bridgeHandlers(std::shared_ptr<clipBridge> clip) : clip_(std::move(clip)) {}
  httpResponse hClipImage(App& app, httpRequest& req, httpExchange& ex) override {
    return clip_->hClipImage(app, req, ex);
  }
  void noteClip(const std::string& text, const std::string& from) override { clip_->noteClip(text, from); }
  result<void> clipWrite(const std::string& text) override { return clip_->clipWrite(text); }
  uint64_t clipSequence() override { return clip_->clipSequence(); }

 private:
  std::shared_ptr<clipBridge> clip_;
};

// Adds the clipboard sync to the App's long-lived tasks, in its place after
// the main loop's neighbours.
inline void addClipTasks(appTasks& t, std::shared_ptr<clipBridge> clip) {
  t.add([clip = std::move(clip)](App& app, std::stop_token stop) { clip->clipLoop(app, stop); });
}

}  // namespace kv
