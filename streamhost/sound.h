// Sound for viewers: each desktop and app session captures the PC's sound
// and sends one "S" (the format) and then "A" messages (16-bit stereo
// samples). A desktop session sends the whole PC's sound, and only while it
// is the sound owner; an app session sends its own program's, falling back
// to the whole PC's where the system cannot capture one program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/hresult.h"
#include "base/tasks.h"
#include "streamhost/seams.h"

namespace kv {

inline const Error errProcessLoopbackUnsupported{"process loopback unsupported"};
inline const Error errProgramNotRunning{"program not running"};

// The capture device's own sample layout.
struct mixFormat {
  uint32_t rate = 0;
  int channels = 0;
  int block = 0;  // bytes per frame
  int bits = 0;   // 32: floats, 16: signed integers
};
bool mixFormatUsable(const mixFormat& f);

// A packet in the device's layout as interleaved 16-bit stereo: channels
// past the second dropped, mono given to both sides, floats clamped to
// -1..1 (NaN as silence) and scaled by 32767, truncated toward zero.
std::string stereo16(const mixFormat& f, std::string_view packet);
// The "S" payload: the rate, big-endian, then 2 channels.
std::string soundFormatPayload(uint32_t rate);

// Holds back quiet stretches: after the last packet with a sample beyond
// +-2, a quarter second of quiet still passes.
struct audioGate {
  uint64_t silent = 0;  // frames since the last loud packet
  bool pass(std::string_view samples, uint32_t rate);
};

struct soundProcess {
  uint32_t pid = 0, parent = 0;
  std::string exe;  // lower case
};
using exeMatchFn = std::function<bool(std::string_view exe, std::string_view match)>;
// The program's root process: one whose name matches and whose parent's does
// not, with the most children (the first of equals); 0 for none.
uint32_t processTreeRoot(const std::vector<soundProcess>& procs, std::string_view match, const exeMatchFn& matches);

// One started capture; stopped and let go when destroyed.
class soundCapture {
 public:
  virtual ~soundCapture() = default;
  struct packet {
    std::string data;  // frames x block bytes, empty for a silent packet
    uint32_t frames = 0;
  };
  // The next waiting packet, nothing when none waits.
  virtual result<std::optional<packet>> next() = 0;
  // Waits for the capture's event (a program's capture) at most d.
  virtual void waitData(std::chrono::milliseconds d) = 0;
};

// What the sound task needs of the system.
class soundSystem {
 public:
  virtual ~soundSystem() = default;
  // Whether this system can capture sound at all.
  virtual bool present() = 0;
  // The default output device's loopback, started, and its mix format.
  virtual result<std::unique_ptr<soundCapture>> wholePC(mixFormat& format) = 0;
  // One program's (and its children's) sound as 48 kHz 16-bit stereo.
  // Fails with errProcessLoopbackUnsupported where the system has none;
  // null without error when done fired during the activation.
  virtual result<std::unique_ptr<soundCapture>> program(uint32_t pid, std::stop_token done) = 0;
  virtual std::vector<soundProcess> processes() = 0;
};
// This system's sound; agent/ makes it once.
std::unique_ptr<soundSystem> systemSound();

// What the sound task needs of the stream host.
class soundNeeds {
 public:
  virtual ~soundNeeds() = default;
  virtual bool ownsAudio(const std::shared_ptr<streamSession>& s) = 0;
  virtual bool matchesAny(std::string_view exe, std::string_view match) = 0;
};

struct soundTimings {
  std::chrono::milliseconds poll{5};
  std::chrono::milliseconds eventWait{100};
  std::chrono::milliseconds programCheck{3000};
  std::chrono::milliseconds retry{2000};
};

// Where one session's sound goes.
struct soundOut {
  std::stop_token done;
  // Offers a message without waiting; a full queue loses it.
  std::function<void(char type, std::string payload)> send;
  std::function<bool()> ownsAudio;
};

class pcSound final : public soundSource {
 public:
  pcSound(soundNeeds& needs, soundSystem& sys, Clock& clock, soundTimings t = {});
  void audio(std::shared_ptr<streamSession> s, const std::string& match) override;

  // The sound task for app match (empty for the whole desktop), until done.
  void run(const soundOut& out, const std::string& match);
  result<void> audioOnce(const soundOut& out);
  result<void> processAudioOnce(const soundOut& out, const std::string& match);

 private:
  soundNeeds& needs_;
  soundSystem& sys_;
  Clock& clock_;
  soundTimings t_;
};

}  // namespace kv
