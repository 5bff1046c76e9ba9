// The picture of whole-desktop, app and pseudo-app sessions: one encoder
// run at a time (a local ffmpeg, or the SYSTEM host's stream while the
// secure desktop shows), its FLV turned into "H" and "V" messages on the
// session with the backlog and key-frame rules, and the loop that
// alternates the two hardware encoders until one of them gives pictures.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/tasks.h"
#include "streamhost/encoder.h"
#include "streamhost/flv.h"
#include "streamhost/seams.h"

namespace kv {

class streamSession;

// One encoder's output as a run reads it.
struct encoderPipeline {
  std::shared_ptr<byteSource> flv;
  std::function<void()> stop;              // ends the output
  std::function<std::string()> errorText;  // a local ffmpeg's first words on its error output
};

// The desktop encoder's local command line.
class desktopEncoderCommand {
 public:
  virtual ~desktopEncoderCommand() = default;
  virtual result<std::vector<std::string>> args(std::string_view kind, int fps, int kbps, bool windowMode) = 0;
};

// No desktop capture: no encoder command can be made.
class desktopEncoderCommandNotBuilt final : public desktopEncoderCommand {
 public:
  result<std::vector<std::string>> args(std::string_view, int, int, bool) override;
};

// This system's command lines (localDesktopArgs).
std::shared_ptr<desktopEncoderCommand> systemDesktopEncoderCommand();

struct desktopVideoDeps {
  Clock& clock;
  std::shared_ptr<appWindowServices> apps = std::make_shared<appWindowsNotBuilt>();
  std::shared_ptr<systemHostServices> host = std::make_shared<systemHostNotBuilt>();
  std::shared_ptr<mediaTool> media = std::make_shared<mediaToolNotBuilt>();
  std::shared_ptr<encoderLauncher> launcher = std::make_shared<encoderLauncherNotBuilt>();
  std::shared_ptr<desktopEncoderCommand> command = std::make_shared<desktopEncoderCommandNotBuilt>();
};

struct desktopVideoTimings {
  std::chrono::milliseconds gamePoll{250};
  std::chrono::milliseconds watchEvery{50};
  // How long an app stream may need the desktop's picture without a key frame.
  std::chrono::milliseconds keyframeGrace{150};
  std::chrono::seconds statsEvery{5};
};

// The wait before the next run after `failures` runs in a row gave no picture.
std::chrono::milliseconds desktopRetryWait(int failures);
// The queue length above which a run drops the queued video.
size_t desktopBacklogLimit(int fps);

// The local capture: the first display output on Windows; elsewhere the X
// display named by $DISPLAY, encoded with libx264 whatever the kind.
result<std::vector<std::string>> localDesktopArgs(std::string_view kind, int fps, int kbps, bool windowMode);

// A run's statistics, logged and started afresh every period.
class encoderStats {
 public:
  void begin(steadyTime now);
  // One picture: its gap to the one before (from the period's second on),
  // its lag behind the run's start, the queue length seen and its size.
  void picture(steadyTime now, double lagMs, size_t queued, size_t bytes);
  void dropped() { drops_++; }
  // The log line when the period is over (then a new one begins), else "".
  std::string after(steadyTime now, std::chrono::seconds every);

 private:
  steadyTime start_{}, last_{};
  int frames_ = 0;
  double bytes_ = 0;
  std::chrono::milliseconds longestGap_{0};
  std::vector<double> lags_;
  double minLag_ = 0;
  bool haveMin_ = false;
  size_t peak_ = 0;
  int drops_ = 0;
};

class desktopPipeline final : public desktopVideo {
 public:
  explicit desktopPipeline(desktopVideoDeps d, desktopVideoTimings t = {});

  // Runs until the session ends, then closes it.
  void video(std::shared_ptr<streamSession> s, const std::string& ffmpeg, int fps, int kbps) override;
  // One encoder run; true when it made at least one picture.
  bool runEncoder(streamSession& s, const std::string& ffmpeg, const std::string& kind, int fps, int kbps);
  // The SYSTEM host's stream when it offers the picture, else a local ffmpeg.
  result<encoderPipeline> openPipeline(streamSession& s, const std::string& ffmpeg, const std::string& kind, int fps,
                                       int kbps);

 private:
  desktopVideoDeps d_;
  desktopVideoTimings t_;
  Clock& clock_;
};

}  // namespace kv
