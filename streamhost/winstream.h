// A single PC window as its own video stream: the session that carries
// only "H" and "V" to the Mac and reads its link reports, the order in
// which encoders are tried, the frame-rate and budget rules, and the loop
// that runs one encoder at a time under its supervisor and judges how each
// one ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/tasks.h"
#include "streamhost/encoder.h"
#include "streamhost/encoderplan.h"
#include "streamhost/seams.h"
#include "streamhost/windowencoder.h"
#include "streamhost/windowsystem.h"

namespace kv {

class linkControl;
class streamSession;

// What every single-window stream of the process shares.
class windowStreamShared {
 public:
  // When a dialog-like window's stream last gave up.
  void gaveUp(uint64_t w, steadyTime at);
  std::optional<steadyTime> gaveUpAt(uint64_t w) const;
  // Windows whose current stream has produced a picture (no preview then).
  void addPicture(uint64_t w);
  void removePicture(uint64_t w);
  bool hasPicture(uint64_t w) const;
  // The choice that last gave a picture within 5 s of its start.
  void rememberGood(const encoderChoice& c);
  std::optional<encoderChoice> lastGood() const;
  // One test replacement at a time across the window streams.
  std::atomic<int32_t>& replacementSlot() { return replacing_; }

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, steadyTime> gaveUp_;
  std::set<uint64_t> pictures_;
  std::optional<encoderChoice> lastGood_;
  std::atomic<int32_t> replacing_{0};
};

// One encoder as the loop or the supervisor asks for it.
struct windowEncoderSpec {
  std::string kind;
  int adapter = -1;  // -1 for a region capture
  uint64_t window = 0;
  captureRect rect;
  int rate = 0;
  bool region = false;
  int budget = 0;
  bool fullChroma = false;
  int kbps = 0;
  int threads = 2;
};

// The command line of one window encoder: the window capture or a region of
// the first screen on Windows; on Linux the window's place on the X display
// named by $DISPLAY, encoded with the "x264" list whatever the kind.
result<std::vector<std::string>> localWindowArgs(const windowEncoderSpec& e);

// The command line of one window encoder.
class windowEncoderCommand {
 public:
  virtual ~windowEncoderCommand() = default;
  virtual result<std::vector<std::string>> args(const windowEncoderSpec& e) = 0;
};

// No window capture: no encoder command can be made.
class windowEncoderCommandNotBuilt final : public windowEncoderCommand {
 public:
  result<std::vector<std::string>> args(const windowEncoderSpec&) override;
};

// This system's command lines (localWindowArgs).
std::shared_ptr<windowEncoderCommand> systemWindowEncoderCommand();

struct windowStreamDeps {
  std::shared_ptr<windowSystem> system = std::make_shared<windowSystemNotBuilt>();
  std::shared_ptr<windowStreamFacts> facts = std::make_shared<windowStreamFactsNotBuilt>();
  std::shared_ptr<appWindowServices> apps = std::make_shared<appWindowsNotBuilt>();
  std::shared_ptr<mediaTool> media = std::make_shared<mediaToolNotBuilt>();
  std::shared_ptr<linkPacer> link = std::make_shared<linkPacerNotBuilt>();
  std::shared_ptr<encoderLauncher> launcher = std::make_shared<encoderLauncherNotBuilt>();
  std::shared_ptr<windowEncoderCommand> command = std::make_shared<windowEncoderCommandNotBuilt>();
};

// What the window streams share with the rest of the process: the link
// controller, the Mac's window hints and the streams' common state. The
// owner makes each once and hands it in; none may be missing.
struct windowStreamCommon {
  std::shared_ptr<linkControl> control;
  std::shared_ptr<interactiveHints> hints;
  std::shared_ptr<windowStreamShared> shared;
};

struct windowStreamTimings {
  std::chrono::milliseconds waitPoll{250};
  std::chrono::milliseconds idlePoll{200};
  std::chrono::seconds idleWaitLimit{30};
  std::chrono::seconds gaveUpFor{5};
  std::chrono::milliseconds writeDeadline{10000};
};

class windowStreams final : public windowStreamer {
 public:
  windowStreams(windowStreamDeps d, windowStreamCommon common, Clock& clock, windowStreamTimings t = {});
  ~windowStreams() override;

  void hWindowStream(std::unique_ptr<netConn> conn, uint64_t hwnd, int fps, int kbps, bool fullChroma) override;
  void closeAll() override;

  windowSystem& system() { return *sys_; }
  windowStreamShared& shared() { return *c_.shared; }

 private:
  class stream;
  windowStreamDeps d_;
  windowStreamCommon c_;
  Clock& clock_;
  windowStreamTimings t_;
  std::shared_ptr<windowSystem> sys_;
  std::mutex liveMu_;
  std::map<const streamSession*, std::weak_ptr<streamSession>> live_;
};

}  // namespace kv
