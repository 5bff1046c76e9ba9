// The system clipboard as the bridge uses it: its raw formats. Each call does
// one whole access (open to close) on the calling thread; the rules over what
// is read and written (line ends, bitmaps, PNG) are portable bridge code.
// Tests hand in a clipboard in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv {

// The two picture formats of one look at the clipboard.
struct clipFormats {
  std::string png;  // the registered "PNG" format; empty when absent or not taken
  std::string dib;  // CF_DIB; taken only when "PNG" gave nothing
};

class clipboard {
 public:
  virtual ~clipboard() = default;
  // The clipboard's sequence number; 0 when it can't be had.
  virtual uint64_t sequence() = 0;
  // The Unicode text up to its first NUL. Nothing when there is none or the
  // text is longer than maxUnits; an error naming the system's step when the
  // clipboard stays busy ("OpenClipboard: ...") or its text can't be read.
  virtual result<std::optional<std::u16string>> readUnicode(size_t maxUnits) = 0;
  // Replaces the clipboard's contents with a text (the closing NUL is added).
  // Errors: "couldn’t allocate memory", "couldn’t lock memory", "clipboard
  // is busy", "couldn’t write to the clipboard"; the system's step and code
  // behind one go to the log.
  virtual result<void> writeUnicode(std::u16string_view text) = 0;
  // The "PNG" block (at most pngLimit bytes) and, when that gave nothing, the
  // CF_DIB block (at most dibLimit). Nothing when neither format is offered;
  // an error naming the step when the clipboard stays busy or a block that
  // is there can't be read.
  virtual result<std::optional<clipFormats>> readPicture(size_t pngLimit, size_t dibLimit) = 0;
  // Replaces the contents with a bitmap as CF_DIB and, when png is not empty
  // and the system has the format, the same picture as "PNG" (its failure is
  // ignored). Errors as for text.
  virtual result<void> writePicture(std::string_view dib, std::string_view png) = 0;
};

// Stands in where no clipboard was handed in: reads nothing, refuses every
// write, and its sequence number is unknown (0).
class clipboardNotBuilt final : public clipboard {
 public:
  uint64_t sequence() override { return 0; }
  result<std::optional<std::u16string>> readUnicode(size_t) override { return std::nullopt; }
  result<void> writeUnicode(std::u16string_view) override { return fail("not available on this system"); }
  result<std::optional<clipFormats>> readPicture(size_t, size_t) override { return std::nullopt; }
  result<void> writePicture(std::string_view, std::string_view) override {
    return fail("not available on this system");
  }
};

// This system's clipboard; one without a clipboard reads nothing and refuses
// every write.
std::shared_ptr<clipboard> systemClipboard();

}  // namespace kv
