// The pointer shape for viewers: the desktop is captured without the mouse
// pointer and the Mac draws it, so every desktop and app session watches the
// PC's cursor and says which one to draw — "C" with a kind for the standard
// cursors and a hidden one, "I" with the picture for any other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/tasks.h"
#include "streamhost/seams.h"

namespace kv {

inline constexpr uint8_t cursorArrow = 0;
inline constexpr uint8_t cursorHiddenKind = 11;
inline constexpr uint8_t cursorCustomKind = 12;

// The system cursor ids behind each standard kind (two ids share the arrow).
struct standardCursorId {
  int id;
  uint8_t kind;
};
extern const standardCursorId standardCursorIds[12];

// The "I" payload: width, height and hot spot as big-endian 16-bit numbers,
// then width x height RGBA pixels, rows from the top.
std::string cursorPayload(int width, int height, int hotX, int hotY, std::string_view rgba);

// Pixels as the system hands them out: 32 bits each, blue, green, red and a
// fourth byte, rows from the top.
//
// A colour cursor: alpha from the colour pixels when any of them has one,
// else from the mask (opaque where the mask is 0), else opaque. mask may be
// empty (unreadable).
std::string colorCursorPixels(int width, int height, std::string_view colour, std::string_view mask);
// A monochrome cursor: the mask holds 2 x height rows, the AND mask above the
// XOR mask. Pixels that invert the screen come out black, and black gets a
// one-pixel white outline so it shows on any background.
std::string monoCursorPixels(int width, int height, std::string_view mask);
// Cursor pictures are 1 to 256 pixels a side.
bool cursorSizeFits(int width, int height);

// What the watcher needs of the system.
class cursorSystem {
 public:
  virtual ~cursorSystem() = default;
  struct look {
    bool showing = false;
    uint64_t handle = 0;
  };
  // The handles of the standard cursors now, with their kinds.
  virtual std::map<uint64_t, uint8_t> standardCursors() = 0;
  // The current cursor; nothing when the system would not say.
  virtual std::optional<look> current() = 0;
  // The "I" payload of a cursor or icon; an error naming the step that
  // failed when it cannot be made.
  virtual result<std::string> picture(uint64_t handle) = 0;
};

// The cursors of this system (none on Linux: the watcher then stays quiet).
std::unique_ptr<cursorSystem> systemCursors();

// The watcher's memory between looks: what it last sent.
class cursorWatch {
 public:
  // One look. offer puts a message on the session's control queue without
  // waiting and says whether it went; what was not taken is offered again
  // at the next look.
  using offerFn = std::function<bool(char type, std::string payload)>;
  void look(const std::optional<cursorSystem::look>& seen, bool secure, const std::map<uint64_t, uint8_t>& standard,
            cursorSystem& sys, const offerFn& offer);

 private:
  uint8_t lastKind_ = 255;  // nothing sent yet: the first look always sends
  uint64_t lastPicture_ = 0;
  uint64_t lastFailed_ = 0;  // the cursor whose picture failed last (logged once)
};

// The stream host's cursor source: a look every 30 ms for each session,
// the standard cursors looked up again every 2 s.
class cursorShapes final : public cursorSource {
 public:
  explicit cursorShapes(cursorSystem& sys, Clock& clock,
                        std::chrono::milliseconds every = std::chrono::milliseconds(30));
  void cursorWatcher(std::shared_ptr<streamSession> s) override;

 private:
  cursorSystem& sys_;
  Clock& clock_;
  std::chrono::milliseconds every_;
};

}  // namespace kv
