// Runs a callable when the scope ends, on every path.
#pragma once

#include <utility>

namespace kv {

template <class F>
class scopeExit {
 public:
  explicit scopeExit(F f) : f_(std::move(f)) {}
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;
  ~scopeExit() {
    if (armed_) f_();
  }
  void release() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace kv
