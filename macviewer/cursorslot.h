// The Mac's pointer shapes as one viewer window uses them. The decoder puts
// each new shape; the window thread sets the newest on the screen. A shape
// is destroyed only once it is neither the newest nor the one the window
// set last, and setting runs under the slot's lock, so no change of shape
// can destroy the one the window is about to set or still shows.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

namespace kv {

template <class H>
class cursorSlot {
 public:
  explicit cursorSlot(std::function<void(H)> destroy) : destroy_(std::move(destroy)) {}
  ~cursorSlot() { clear(); }
  cursorSlot(const cursorSlot&) = delete;
  cursorSlot& operator=(const cursorSlot&) = delete;

  // Any thread: h becomes the newest shape; the slot owns it.
  void put(H h) {
    std::lock_guard lk(mu_);
    if (newest_) retired_.push_back(newest_);
    newest_ = h;
    prune();
  }
  // Runs set with the newest shape, under the lock; false without one.
  bool use(const std::function<void(H)>& set) {
    std::lock_guard lk(mu_);
    if (!newest_) return false;
    set(newest_);
    shown_ = newest_;
    prune();
    return true;
  }
  bool empty() {
    std::lock_guard lk(mu_);
    return !newest_;
  }
  // Every shape destroyed (the window is gone).
  void clear() {
    std::lock_guard lk(mu_);
    for (H h : retired_) destroy_(h);
    retired_.clear();
    if (newest_) destroy_(newest_);
    newest_ = H{};
    shown_ = H{};
  }

 private:
  void prune() {
    std::erase_if(retired_, [this](H h) {
      if (h == shown_) return false;
      destroy_(h);
      return true;
    });
  }

  std::function<void(H)> destroy_;
  std::mutex mu_;
  H newest_{};  // guarded by mu_, and so is all below
  H shown_{};
  std::vector<H> retired_;
};

}  // namespace kv
