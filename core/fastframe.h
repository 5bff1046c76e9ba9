// Frames inside a fast-link byte stream, both directions:
//   kind u8 (0 data, 1 close, 2 keep-alive) | length u16 big-endian | payload
// Kinds we do not know are skipped with their payload, so either side can
// add one later.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"

namespace kv {

enum class fastKind : std::uint8_t { data = 0, close = 1, keepAlive = 2 };

inline constexpr std::size_t fastHeaderSize = 3;
inline constexpr std::size_t fastMaxData = 32768;

// One frame: header and payload in one buffer. The payload must fit in 16 bits.
std::vector<std::uint8_t> fastFrame(fastKind kind, std::span<const std::uint8_t> payload);

// Turns a frame stream back into the data bytes it carries.
class fastFrameReader {
 public:
  struct step {
    std::size_t used = 0;  // bytes taken from the input
    std::size_t got = 0;   // data bytes written to the output
  };
  // Takes as much input as it can without overrunning out. Stops at a close
  // frame: nothing after it is read.
  step read(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
  // A close frame arrived: the stream has ended.
  bool ended() const { return ended_; }
  // Data bytes of the current data frame not yet delivered; 0 means the next
  // thing to come is a header (or the payload of a skipped frame).
  std::size_t dataLeft() const { return state_ == inData ? left_ : 0; }

 private:
  enum state { inHeader, inData, inSkip };
  state state_ = inHeader;
  std::array<std::uint8_t, fastHeaderSize> header_{};
  std::size_t have_ = 0;
  std::size_t left_ = 0;
  bool ended_ = false;
};

// The sending half of a fast-link stream: whole frames go to put (which
// writes them to the link and says whether that worked), one at a time, as
// the header and the caller's own bytes, so a payload is never copied into
// a frame buffer of its own on the way.
class fastFrameWriter {
 public:
  using Put = std::function<result<void>(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload)>;
  explicit fastFrameWriter(Put put);

  // After close only a close frame may still go out.
  result<void> frame(fastKind kind, std::span<const std::uint8_t> payload);
  // Data frames of at most fastMaxData bytes, in order; stops at the first
  // failure. Returns the data bytes sent, and the failure if any.
  std::pair<std::size_t, result<void>> write(std::span<const std::uint8_t> bytes);
  // Only the first call acts: marks the stream closed and sends the close
  // frame. True for that first call.
  bool close();
  bool closed() const { return closed_.load(); }

 private:
  Put put_;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
};

// The error of a write on a closed stream.
Error closedConnError();

}  // namespace kv
