#include "streamhost/streamview.h"

namespace kv {

bool streamView::windowSet::insert(uint64_t w) {
  std::lock_guard lk(mu_);
  return s_.insert(w).second;
}

void streamView::windowSet::erase(uint64_t w) {
  std::lock_guard lk(mu_);
  s_.erase(w);
}

bool streamView::windowSet::contains(uint64_t w) const {
  std::lock_guard lk(mu_);
  return s_.count(w) > 0;
}

size_t streamView::windowSet::size() const {
  std::lock_guard lk(mu_);
  return s_.size();
}

void streamView::whileWindowMode(const std::function<void()>& fn) {
  std::lock_guard lk(taskbarMu_);
  if (windowModeSessions_ > 0) fn();
}

displayParams streamView::streamDisplay() const {
  std::lock_guard lk(displayMu_);
  return display_;
}

streamView::openCounts streamView::open() const {
  return openCounts{.handlers = activeStreams_.load(),
                    .sessions = registry_.size(),
                    .windowStreams = windowStreams_.size(),
                    .windowModeSessions = windowModeSessions_.load()};
}

}  // namespace kv
