// The remote features' state the panel shows: the one operation under way,
// the last message of one, and the apps shown in window mode. One lock of
// its own; each call is one short look.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/threadsafety.h"

namespace kv {

class remoteFeatureState {
 public:
  // What the status document shows, read together.
  struct view {
    bool busy = false;
    std::string msg;
    std::string appSet;
  };

  // Takes (on) or gives back (off) the one remote operation at a time;
  // false when it is already taken.
  bool busy(bool on) {
    std::lock_guard lk(mu_);
    if (on && busy_) return false;
    busy_ = on;
    return true;
  }
  // The message shown until the next operation sets one.
  void setMsg(const std::string& text) {
    std::lock_guard lk(mu_);
    msg_ = text;
  }
  // Edits the apps shown in window mode under the lock; the set before.
  std::string editAppSet(const std::function<void(std::string&)>& edit) {
    std::lock_guard lk(mu_);
    std::string before = appSet_;
    edit(appSet_);
    return before;
  }
  std::string appSet() const {
    std::lock_guard lk(mu_);
    return appSet_;
  }
  view read() const {
    std::lock_guard lk(mu_);
    return view{busy_, msg_, appSet_};
  }

 private:
  mutable std::mutex mu_;
  bool busy_ KV_GUARDED_BY(mu_) = false;
  std::string msg_ KV_GUARDED_BY(mu_);
  std::string appSet_ KV_GUARDED_BY(mu_);
};

}  // namespace kv
