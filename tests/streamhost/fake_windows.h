// A desktop of fake windows for the window-capture rules, previews and
// window streams: a Z-ordered table the test edits while the code reads it.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "streamhost/windowsystem.h"

namespace kv::test {

struct fakeWindow {
  winRect frame{0, 0, 400, 300};
  std::optional<winRect> outer;  // the window rectangle; none: the frame
  bool visible = true, iconic = false, cloaked = false;
  uint64_t owner = 0;
  uint32_t pid = 100, style = 0, exStyle = 0;
  std::string cls = "AppWindow", title = "Window";
  uint64_t monitor = 0;
  uint32_t colour = 0xff3080c0;  // RGBA as 0xAABBGGRR of its pixels
  bool grabFails = false;
};

class fakeWindows final : public windowSystem {
 public:
  // Adds w at the top of the Z order.
  void add(uint64_t w, fakeWindow f) {
    std::lock_guard lk(mu_);
    w_[w] = std::move(f);
    z_.erase(std::remove(z_.begin(), z_.end(), w), z_.end());
    z_.insert(z_.begin(), w);
  }
  template <class F>
  void edit(uint64_t w, F fn) {
    std::lock_guard lk(mu_);
    fn(w_[w]);
  }
  void remove(uint64_t w) {
    std::lock_guard lk(mu_);
    w_.erase(w);
    z_.erase(std::remove(z_.begin(), z_.end(), w), z_.end());
  }
  void setForeground(uint64_t w) {
    std::lock_guard lk(mu_);
    fg_ = w;
  }
  void setCursor(std::optional<screenPoint> p) {
    std::lock_guard lk(mu_);
    cursor_ = p;
  }
  void setSinceInput(std::optional<uint32_t> ms) {
    std::lock_guard lk(mu_);
    since_ = ms;
  }
  void setScreen(int32_t w, int32_t h) {
    std::lock_guard lk(mu_);
    sw_ = w;
    sh_ = h;
  }
  // Screen grabs see the desktop as black unless a window covers it.
  void failScreenGrab(bool on) {
    std::lock_guard lk(mu_);
    screenFails_ = on;
  }
  int redraws(uint64_t w) const {
    std::lock_guard lk(mu_);
    auto it = redraws_.find(w);
    return it == redraws_.end() ? 0 : it->second;
  }

  bool exists(uint64_t w) override { return get(w).has_value(); }
  bool visible(uint64_t w) override { return field(w, &fakeWindow::visible, false); }
  bool iconic(uint64_t w) override { return field(w, &fakeWindow::iconic, false); }
  std::optional<winRect> extendedFrame(uint64_t w) override {
    auto f = get(w);
    if (!f) return std::nullopt;
    return f->frame;
  }
  std::optional<winRect> windowRect(uint64_t w) override {
    auto f = get(w);
    if (!f) return std::nullopt;
    return f->outer.value_or(f->frame);
  }
  uint64_t foregroundWindow() override {
    std::lock_guard lk(mu_);
    return fg_;
  }
  uint64_t owner(uint64_t w) override { return field(w, &fakeWindow::owner, uint64_t(0)); }
  uint64_t windowAbove(uint64_t w) override {
    std::lock_guard lk(mu_);
    auto it = std::find(z_.begin(), z_.end(), w);
    if (it == z_.end() || it == z_.begin()) return 0;
    return *(it - 1);
  }
  uint32_t pid(uint64_t w) override { return field(w, &fakeWindow::pid, 0u); }
  uint32_t style(uint64_t w) override { return field(w, &fakeWindow::style, 0u); }
  uint32_t exStyle(uint64_t w) override { return field(w, &fakeWindow::exStyle, 0u); }
  std::string className(uint64_t w) override { return field(w, &fakeWindow::cls, std::string()); }
  std::string title(uint64_t w) override { return field(w, &fakeWindow::title, std::string()); }
  std::optional<uint32_t> cloaked(uint64_t w) override { return field(w, &fakeWindow::cloaked, false) ? 1u : 0u; }
  int32_t screenWidth() override {
    std::lock_guard lk(mu_);
    return sw_;
  }
  int32_t screenHeight() override {
    std::lock_guard lk(mu_);
    return sh_;
  }
  std::optional<screenPoint> cursorPos() override {
    std::lock_guard lk(mu_);
    return cursor_;
  }
  uint64_t monitorOf(uint64_t w) override { return field(w, &fakeWindow::monitor, uint64_t(0)); }
  std::optional<uint32_t> sinceLastInput() override {
    std::lock_guard lk(mu_);
    return since_;
  }
  void redraw(uint64_t w) override {
    std::lock_guard lk(mu_);
    redraws_[w]++;
  }
  // A region grab paints each pixel with the top visible window over it;
  // a window grab paints its whole rectangle with its own colour.
  std::optional<rgbaPicture> grab(uint64_t w, int32_t x, int32_t y, int32_t width, int32_t height) override {
    std::lock_guard lk(mu_);
    if (width <= 0 || height <= 0) return std::nullopt;
    rgbaPicture p;
    p.width = width;
    p.height = height;
    p.rgba.assign(size_t(width) * size_t(height) * 4, 0);
    if (w != 0) {
      auto it = w_.find(w);
      if (it == w_.end() || it->second.grabFails) return std::nullopt;
      for (size_t i = 0; i < p.rgba.size(); i += 4) put(p, i, it->second.colour);
      return p;
    }
    if (screenFails_) return std::nullopt;
    for (int32_t r = 0; r < height; r++) {
      for (int32_t c = 0; c < width; c++) {
        for (uint64_t id : z_) {
          const auto& f = w_[id];
          if (!f.visible || f.iconic || f.cloaked) continue;
          int32_t px = x + c, py = y + r;
          if (px >= f.frame.left && px < f.frame.right && py >= f.frame.top && py < f.frame.bottom) {
            put(p, (size_t(r) * size_t(width) + size_t(c)) * 4, f.colour);
            break;
          }
        }
      }
    }
    return p;
  }

 private:
  static void put(rgbaPicture& p, size_t i, uint32_t c) {
    p.rgba[i] = uint8_t(c), p.rgba[i + 1] = uint8_t(c >> 8), p.rgba[i + 2] = uint8_t(c >> 16),
    p.rgba[i + 3] = uint8_t(c >> 24);
  }
  std::optional<fakeWindow> get(uint64_t w) const {
    std::lock_guard lk(mu_);
    auto it = w_.find(w);
    if (it == w_.end()) return std::nullopt;
    return it->second;
  }
  template <class T>
  T field(uint64_t w, T fakeWindow::*m, T none) const {
    std::lock_guard lk(mu_);
    auto it = w_.find(w);
    return it == w_.end() ? none : it->second.*m;
  }

  mutable std::mutex mu_;
  std::map<uint64_t, fakeWindow> w_;
  std::vector<uint64_t> z_;  // top first
  uint64_t fg_ = 0;
  std::optional<screenPoint> cursor_;
  std::optional<uint32_t> since_;
  int32_t sw_ = 1920, sh_ = 1080;
  bool screenFails_ = false;
  std::map<uint64_t, int> redraws_;
};

}  // namespace kv::test
