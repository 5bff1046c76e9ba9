// What the clipboard sync last saw: the text and the clipboard's sequence
// number, so a text that came from the Mac or the panel is not sent back as
// a new copy. One lock of its own; each call is one short look.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/threadsafety.h"

namespace kv {

class clipState {
 public:
  // A text now on the clipboard (or about to be) that is no copy of the user's.
  void seen(const std::string& text) {
    std::lock_guard lk(mu_);
    last_ = text;
  }
  void sequenceSeen(uint64_t seq) {
    std::lock_guard lk(mu_);
    seq_ = seq;
  }
  // Records a pass of the sync: the sequence, and the text when it differs
  // from the last one. Whether it differed (no text never does).
  bool passSeen(const std::optional<std::string>& text, uint64_t seq) {
    std::lock_guard lk(mu_);
    seq_ = seq;
    if (!text || *text == last_) return false;
    last_ = *text;
    return true;
  }
  std::string last() const {
    std::lock_guard lk(mu_);
    return last_;
  }
  uint64_t sequence() const {
    std::lock_guard lk(mu_);
    return seq_;
  }

 private:
  mutable std::mutex mu_;
  std::string last_ KV_GUARDED_BY(mu_);
  uint64_t seq_ KV_GUARDED_BY(mu_) = 0;
};

}  // namespace kv
