#include "agent/window_wiring.h"

#include "streamhost/encoder.h"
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
  d.control = std::move(n.control);
  d.hints = std::move(n.hints);
  d.shared = std::move(n.shared);
  d.launcher = processLauncher();
  if (n.adapters) d.adapters = [cache = std::move(n.adapters)] { return cache->gpuAdapters(); };
  return std::make_shared<windowStreams>(std::move(d));
}

std::shared_ptr<windowStreamShared> newWindowStreamShared() { return std::make_shared<windowStreamShared>(); }

std::string previewUnlessStreamed(windowSystem& ws, const windowStreamShared& shared, const previewWindow& w) {
  if (shared.hasPicture(w.ID)) return "";
  return dialogPreview(ws, w);
}

}  // namespace kv
