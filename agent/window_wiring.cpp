#include "agent/window_wiring.h"

#include "streamhost/encoder.h"
#include "streamhost/winstream.h"

namespace kv {

std::shared_ptr<windowStreamer> windowStreamsFor(windowStreamNeeds n) {
  windowStreamDeps d;
  d.system = std::move(n.system);
  d.facts = std::move(n.facts);
  d.apps = std::move(n.apps);
  d.media = std::move(n.media);
  d.link = std::move(n.link);
  d.launcher = std::move(n.launcher);
  d.command = systemWindowEncoderCommand();
  return std::make_shared<windowStreams>(
      std::move(d), windowStreamCommon{std::move(n.control), std::move(n.hints), std::move(n.shared)}, systemClock());
}

std::shared_ptr<encoderLauncher> newEncoderLauncher() { return processLauncher(); }

std::shared_ptr<windowStreamShared> newWindowStreamShared() { return std::make_shared<windowStreamShared>(); }

std::string previewUnlessStreamed(windowSystem& ws, const windowStreamShared& shared, const previewWindow& w) {
  if (shared.hasPicture(w.ID)) return "";
  return dialogPreview(ws, w);
}

}  // namespace kv
