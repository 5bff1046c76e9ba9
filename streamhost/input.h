// Injection of the Mac's keyboard and mouse on this PC: the few system calls
// it needs sit behind inputSink (SendInput and SetCursorPos on Windows, a
// recorder in tests); the rules that turn stream messages into those calls
// and the set of keys held down by them live in injector.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "base/mouseflags.h"
#include "base/rect.h"
#include "streamhost/keymap.h"

namespace kv {

// Keyboard flags of one injected key event.
namespace keyFlag {
inline constexpr uint32_t extended = 0x0001;
inline constexpr uint32_t keyUp = 0x0002;
inline constexpr uint32_t scanCode = 0x0008;
}  // namespace keyFlag

class inputSink {
 public:
  virtual ~inputSink() = default;
  // One mouse event (dx, dy, mouse data, flags).
  virtual void mouse(int32_t dx, int32_t dy, int32_t data, uint32_t flags) = 0;
  // One keyboard event by scan code.
  virtual void key(uint16_t scan, uint32_t flags) = 0;
  // Puts the pointer at a screen position; false when the system refused.
  virtual bool setCursorPos(int x, int y) = 0;
  virtual winRect screen() = 0;
};

// The system's injection (SendInput); on a system without one every call is
// dropped.
std::shared_ptr<inputSink> systemInputSink();

// No injection wired in: every call is dropped, the pointer never moves.
class inputSinkNotBuilt final : public inputSink {
 public:
  void mouse(int32_t, int32_t, int32_t, uint32_t) override {}
  void key(uint16_t, uint32_t) override {}
  bool setCursorPos(int, int) override { return false; }
  winRect screen() override { return {}; }
};

// Local injection of stream input messages. One per process: the set of keys
// it holds down is the process's, and releaseAllKeys lets them all go.
class injector {
 public:
  explicit injector(std::shared_ptr<inputSink> sink);

  // One "B", "K", "M", "W" or "X" message; other letters and payloads too
  // short for their letter do nothing.
  void applyInput(char type, std::string_view payload);
  // x and y map 0..65535 onto the virtual screen.
  void applyAbsoluteMouse(uint16_t x, uint16_t y, uint32_t buttonFlags);
  // A relative move ("R" of native games).
  void relativeMove(int16_t dx, int16_t dy);
  void sendScan(uint16_t code, bool extended, bool down);
  // sendScan, with the key recorded as held on a press and forgotten on a release.
  void scanEvent(uint16_t code, bool extended, bool down);
  // Releases every held key, then the left, right and middle buttons.
  void releaseAllKeys();
  std::vector<scanKey> heldKeys() const;

 private:
  std::shared_ptr<inputSink> sink_;
  mutable std::mutex mu_;  // guards held_ only; the sink is called outside it
  std::set<scanKey> held_;
};

}  // namespace kv
