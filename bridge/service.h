// The desktop bridge as the rest of the agent reaches it: the handlers the
// peer server and the message kinds call, and the sync task for the App.
#pragma once

#include <memory>

#include "bridge/clipsync.h"
#include "bridge/dragout.h"
#include "bridge/drop.h"
#include "bridge/files.h"
#include "bridge/openfile.h"
#include "bridge/peerparts.h"
#include "bridge/shell.h"
#include "core/app.h"
#include "core/handlers.h"

namespace kv {

// The parts the peer side is made of; each is not built until agent/ hands
// in the real one.
struct bridgeParts {
  std::shared_ptr<bridgeClipPart> clip = std::make_shared<bridgeClipNotBuilt>();
  std::shared_ptr<bridgeShellPart> shell = std::make_shared<bridgeShellNotBuilt>();
  std::shared_ptr<bridgeFilesPart> files = std::make_shared<bridgeFilesNotBuilt>();
  std::shared_ptr<bridgeOpenPart> open = std::make_shared<bridgeOpenNotBuilt>();
  std::shared_ptr<bridgeDropPart> drop = std::make_shared<bridgeDropNotBuilt>();
  std::shared_ptr<bridgeDragOutPart> dragOut = std::make_shared<bridgeDragOutNotBuilt>();
};

class bridgeHandlers final : public bridgeService {
 public:
  explicit bridgeHandlers(bridgeParts parts) : p_(std::move(parts)) {}
  httpResponse hClipImage(App& app, httpRequest& req, httpExchange& ex) override {
    return p_.clip->hClipImage(app, req, ex);
  }
  void noteClip(const std::string& text, const std::string& from) override { p_.clip->noteClip(text, from); }
  result<void> clipWrite(const std::string& text) override { return p_.clip->clipWrite(text); }
  uint64_t clipSequence() override { return p_.clip->clipSequence(); }
  void clipSeen(const std::string& text) override { p_.clip->clipSeen(text); }
  void clipSequenceSeen(uint64_t seq) override { p_.clip->clipSequenceSeen(seq); }
  httpResponse hDrop(App& app, httpRequest& req, httpExchange& ex) override { return p_.drop->hDrop(app, req, ex); }
  httpResponse hDragOut(App& app, httpRequest& req, httpExchange& ex) override {
    return p_.dragOut->hDragOut(app, req, ex);
  }
  httpResponse hShell(App& app, httpRequest& req, httpExchange& ex) override { return p_.shell->hShell(app, req, ex); }
  httpResponse hFile(App& app, httpRequest& req, httpExchange& ex) override { return p_.files->hFile(app, req, ex); }
  result<void> revealReceived(const std::string& name) override { return p_.files->revealReceived(name); }
  result<std::string> pcOpenFile(App& app, const std::string& side, const std::string& share,
                                 const std::string& rel) override {
    return p_.open->pcOpenFile(app, side, share, rel);
  }
  result<std::string> pcOpenReceived(App& app, const std::string& name) override {
    return p_.open->pcOpenReceived(app, name);
  }
  result<json> desktopRef(App& app) override { return p_.open->desktopRef(app); }

 private:
  bridgeParts p_;
};

// Adds the clipboard sync to the App's long-lived tasks, in its place after
// the main loop's neighbours.
inline void addClipTasks(appTasks& t, std::shared_ptr<clipBridge> clip) {
  t.add([clip = std::move(clip)](App& app, std::stop_token stop) { clip->clipLoop(app, stop); });
}

}  // namespace kv
