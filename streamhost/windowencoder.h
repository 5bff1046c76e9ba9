// One running ffmpeg encoder of a single-window stream and the state the
// stream's encoder loop shares with the supervisor of that encoder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/tasks.h"
#include "streamhost/encoder.h"
#include "streamhost/encoderplan.h"
#include "streamhost/flv.h"
#include "streamhost/windowrules.h"

namespace kv {

class windowEncoder {
 public:
  // window: for the log line of what ffmpeg said when it ends.
  windowEncoder(std::shared_ptr<launchedEncoder> proc, uint64_t window);
  ~windowEncoder();
  windowEncoder(const windowEncoder&) = delete;
  windowEncoder& operator=(const windowEncoder&) = delete;

  // The FLV output behind a 1 MiB buffer, so a replacement's first key
  // picture can be looked for without consuming it.
  peekReader& video() { return *video_; }
  // Kills the process and waits for it, once, whoever calls it.
  void stop();

  captureRect rect;
  std::string kind;
  encoderChoice choice;
  int rate = 0;
  bool desktop = false;  // a screen region, not the window itself
  bool chroma444 = false;
  int budget = 0;
  // Set at the first picture forwarded (or made while its region was lost).
  std::atomic<bool> picture{false};

 private:
  std::shared_ptr<launchedEncoder> proc_;
  std::unique_ptr<peekReader> video_;
  uint64_t window_;
  std::once_flag stopped_;
};

// What ffmpeg said on its error output, as one log line's text: at most the
// first 1000 bytes, trimmed, line breaks as " | ".
std::string encoderErrorText(std::string_view head);

// The state one window stream's loop keeps and hands to each supervisor.
struct windowStreamState {
  uint64_t window = 0;
  int fps = 60, kbps = 60000;
  bool askedChroma = false, chroma = false;
  std::string exe;
  bool game = false, prefersDesktop = false, regionAllowed = true;
  windowClass cls;
  uint32_t toolPid = 0;

  std::vector<encoderChoice> choices;
  int current = 0, hardwareIndex = -1, preferredHardwareIndex = -1;

  steadyTime lastActive{};
  // Not-before times; the zero time is "none".
  steadyTime x264Hold{}, changeRetry{}, memoryRetry{}, regionRetry{};
  std::chrono::milliseconds memoryBackoff{20000}, changeBackoff{2000};
  std::chrono::milliseconds stallInterval{3000};
  bool stallRestarted = false;
  steadyTime lastStallRestart{};

  bool idleStopped = false, pointerAway = false, upgraded = false, restart = false;
  std::atomic<bool> regionLost{false};
  std::chrono::milliseconds noPictureLimit{4000};
  std::shared_ptr<windowEncoder> handover;

  std::chrono::milliseconds backoff{1000};
  int failures = 0, regionFailures = 0;

  const encoderChoice& currentChoice() const { return choices[static_cast<size_t>(current)]; }
};

}  // namespace kv
