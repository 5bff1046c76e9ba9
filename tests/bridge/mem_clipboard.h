// A clipboard in memory with the system one's rules: a sequence number that
// moves on each change, text up to its first NUL, the two picture formats,
// and a busy switch for another program holding it.
#pragma once

#include <mutex>

#include "bridge/clipboard.h"

namespace kv::test {

class memClipboard final : public clipboard {
 public:
  // What a read says while another program holds the clipboard.
  static constexpr const char* busyRead = "OpenClipboard: Access is denied.";

  uint64_t sequence() override {
    std::lock_guard lk(mu_);
    return unknownSeq_ ? 0 : seq_;
  }
  result<std::optional<std::u16string>> readUnicode(size_t maxUnits) override {
    std::lock_guard lk(mu_);
    if (busy_) return fail(busyRead);
    if (!text_) return std::nullopt;
    std::u16string t = text_->substr(0, text_->find(u'\0'));
    if (t.size() > maxUnits) return std::nullopt;
    return t;
  }
  result<void> writeUnicode(std::u16string_view text) override {
    std::lock_guard lk(mu_);
    if (busy_) return fail("clipboard is busy");
    clearLocked();
    text_ = std::u16string(text);
    return {};
  }
  result<std::optional<clipFormats>> readPicture(size_t pngLimit, size_t dibLimit) override {
    std::lock_guard lk(mu_);
    if (busy_) return fail(busyRead);
    if (png_.empty() && dib_.empty()) return std::nullopt;
    clipFormats f;
    if (png_.size() <= pngLimit) f.png = png_;
    if (f.png.empty() && dib_.size() <= dibLimit) f.dib = dib_;
    return f;
  }
  result<void> writePicture(std::string_view dib, std::string_view png) override {
    std::lock_guard lk(mu_);
    if (busy_) return fail("clipboard is busy");
    clearLocked();
    dib_ = std::string(dib);
    png_ = std::string(png);
    return {};
  }

  // ---- What the user (or another program) does.
  void copyUnicode(std::u16string t) {
    std::lock_guard lk(mu_);
    clearLocked();
    text_ = std::move(t);
  }
  void copyPicture(std::string png, std::string dib) {
    std::lock_guard lk(mu_);
    clearLocked();
    png_ = std::move(png);
    dib_ = std::move(dib);
  }
  void setBusy(bool on) {
    std::lock_guard lk(mu_);
    busy_ = on;
  }
  // Windows answers 0 when it can't tell.
  void setUnknownSequence(bool on) {
    std::lock_guard lk(mu_);
    unknownSeq_ = on;
  }
  std::optional<std::u16string> text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  clipFormats formats() {
    std::lock_guard lk(mu_);
    return {png_, dib_};
  }

 private:
  void clearLocked() {
    text_.reset();
    png_.clear();
    dib_.clear();
    seq_++;
  }
  std::mutex mu_;
  uint64_t seq_ = 1;
  bool unknownSeq_ = false;
  bool busy_ = false;
  std::optional<std::u16string> text_;
  std::string png_, dib_;
};

}  // namespace kv::test
