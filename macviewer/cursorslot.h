// The Mac's pointer shapes as one viewer window uses them. The decoder puts
// each new shape; the window thread sets the newest on the screen. A shape
// is destroyed only once it is neither the newest nor the one the window
// set last, and setting runs under the slot's lock, so no change of shape
// can destroy the one the window is about to set or still shows.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace kv {

// Owner: the move-only owner of one shape (uniqueIcon on Windows), with
// get() and a test for holding one; dropping it destroys the shape.
template <class Owner>
class cursorSlot {
 public:
  using handle = decltype(std::declval<const Owner&>().get());

  cursorSlot() = default;
  cursorSlot(const cursorSlot&) = delete;
  cursorSlot& operator=(const cursorSlot&) = delete;

  // Any thread: the shape becomes the newest; the slot owns it.
  void put(Owner shape) {
    std::lock_guard lk(mu_);
    if (newest_) retired_.push_back(std::move(newest_));
    newest_ = std::move(shape);
    prune();
  }
  // Runs set with the newest shape, under the lock; false without one.
  bool use(const std::function<void(handle)>& set) {
    std::lock_guard lk(mu_);
    if (!newest_) return false;
    set(newest_.get());
    shown_ = newest_.get();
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
    retired_.clear();
    newest_ = Owner();
    shown_ = handle{};
  }

 private:
  void prune() {
    std::erase_if(retired_, [this](const Owner& o) { return o.get() != shown_; });
  }

  std::mutex mu_;
  Owner newest_;  // guarded by mu_, and so is all below
  handle shown_{};
  std::vector<Owner> retired_;
};

}  // namespace kv
