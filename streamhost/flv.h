// The encoders' FLV output turned into the stream's "H" (decoder
// configuration) and "V" (one coded picture) messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv {

// Where encoder output comes from: a child's standard output, a test's bytes.
class byteSource {
 public:
  virtual ~byteSource() = default;
  // At least one byte; "EOF" at the end.
  virtual result<size_t> read(void* buf, size_t n) = 0;
};

// A buffered reader that can look ahead as far as its buffer holds without
// consuming anything.
class peekReader {
 public:
  static constexpr size_t defaultSize = 1 << 20;
  explicit peekReader(byteSource& src, size_t capacity = defaultSize);

  // The next n bytes, left in place; fails past the buffer's size, or with
  // the source's error when it ends first.
  result<std::string_view> peek(size_t n);
  // Exactly n bytes into dst; large reads go straight from the source.
  result<void> readFull(void* dst, size_t n);
  result<void> discard(size_t n);
  size_t capacity() const { return buf_.size(); }

 private:
  result<void> fill(size_t n);
  byteSource& src_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
};

inline constexpr size_t flvFileHead = 13;  // the FLV header and the first previous-tag size
inline constexpr size_t flvTagHead = 11;

// One FLV tag: an "H" or "V" message, or an empty text for a tag that gives
// none (another type, another codec, another AVC packet type, 4 data bytes
// or fewer). Read errors come back as the source gave them.
result<std::string> readFLVPacket(peekReader& r, char (&head)[flvTagHead]);

// Succeeds once the output holds an AVC key frame, consuming nothing; a key
// frame beyond the reader's buffer cannot be seen and fails.
result<void> waitForWindowKeyframe(peekReader& r);

}  // namespace kv
