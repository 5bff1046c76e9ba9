#include "agent/window_wiring.h"

#include "streamhost/winstream.h"

namespace kv {

std::shared_ptr<windowStreamer> windowStreamsFor(windowStreamNeeds n) {
  windowStreamDeps d;
  d.system = std::move(n.system);
  d.windowProcess = std::move(n.windowProcess);
  d.apps = std::move(n.apps);
  d.media = std::move(n.media);
  d.link = std::move(n.link);
  d.macFocusWindow = std::move(n.macFocusWindow);
  d.windowModeSessions = std::move(n.windowModeSessions);
  d.commitFreeMB = std::move(n.commitFreeMB);
  return std::make_shared<windowStreams>(std::move(d));
}

std::string previewUnlessStreamed(windowSystem& ws, const previewWindow& w) {
  if (windowStreamShared::process().hasPicture(w.ID)) return "";
  return dialogPreview(ws, w);
}

}  // namespace kv
