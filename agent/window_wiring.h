// The single-window streams and the dialog previews of the agent, kept
// apart from the app-window headers (both subsystems name a byteSource).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "streamhost/preview.h"
#include "streamhost/seams.h"
#include "streamhost/windowsystem.h"

namespace kv {

class encoderLauncher;
class interactiveHints;
class linkControl;
class windowStreamShared;

struct windowStreamNeeds {
  std::shared_ptr<windowSystem> system;
  std::shared_ptr<windowStreamFacts> facts;
  std::shared_ptr<appWindowServices> apps;
  std::shared_ptr<mediaTool> media;
  std::shared_ptr<linkPacer> link;
  std::shared_ptr<encoderLauncher> launcher;
  // What every window stream of the process shares.
  std::shared_ptr<linkControl> control;
  std::shared_ptr<interactiveHints> hints;
  std::shared_ptr<windowStreamShared> shared;
};

std::shared_ptr<windowStreamer> windowStreamsFor(windowStreamNeeds n);
// The encoder processes' launcher, made once for the stream host's encoders.
std::shared_ptr<encoderLauncher> newEncoderLauncher();
// The state the window streams of the process share, made once.
std::shared_ptr<windowStreamShared> newWindowStreamShared();
// A dialog preview, unless the window's own stream already shows it.
std::string previewUnlessStreamed(windowSystem& ws, const windowStreamShared& shared, const previewWindow& w);

}  // namespace kv
