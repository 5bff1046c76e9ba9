// The Linux build has no desktop clipboard to share: it keeps one of its own
// inside the process, with the system one's rules (a sequence number that
// moves on each write, text up to its first NUL, the two picture formats).
// What the Mac sends lands there, and the panel's copy puts a history entry
// back there, so the sync behaves as it does on the PC.
#include <mutex>

#include "base/threadsafety.h"
#include "bridge/clipboard.h"

namespace kv {

namespace {

class processClipboard final : public clipboard {
 public:
  uint64_t sequence() override {
    std::lock_guard lk(mu_);
    return seq_;
  }
  result<std::optional<std::u16string>> readUnicode(size_t maxUnits) override {
    std::lock_guard lk(mu_);
    if (!text_) return std::nullopt;
    std::u16string t = text_->substr(0, text_->find(u'\0'));
    if (t.size() > maxUnits) return std::nullopt;
    return t;
  }
  result<void> writeUnicode(std::u16string_view text) override {
    std::lock_guard lk(mu_);
    clearLocked();
    text_ = std::u16string(text);
    return {};
  }
  result<std::optional<clipFormats>> readPicture(size_t pngLimit, size_t dibLimit) override {
    std::lock_guard lk(mu_);
    if (png_.empty() && dib_.empty()) return std::nullopt;
    clipFormats f;
    if (png_.size() <= pngLimit) f.png = png_;
    if (f.png.empty() && dib_.size() <= dibLimit) f.dib = dib_;
    return f;
  }
  result<void> writePicture(std::string_view dib, std::string_view png) override {
    std::lock_guard lk(mu_);
    clearLocked();
    dib_ = std::string(dib);
    png_ = std::string(png);
    return {};
  }

 private:
  void clearLocked() KV_REQUIRES(mu_) {
    text_.reset();
    png_.clear();
    dib_.clear();
    seq_++;
  }
  std::mutex mu_;
  uint64_t seq_ KV_GUARDED_BY(mu_) = 1;
  std::optional<std::u16string> text_ KV_GUARDED_BY(mu_);
  std::string png_ KV_GUARDED_BY(mu_);
  std::string dib_ KV_GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<clipboard> systemClipboard() {
  static auto board = std::make_shared<processClipboard>();
  return board;
}

}  // namespace kv
