#include "systemhost/elevcheck.h"

#include "base/log.h"

namespace kv {

bool elevationChecks::processElevated(uint32_t pid) {
  if (pid == 0) return false;
  uint64_t started = facts_->processStarted(pid);
  // A process whose start cannot be read is asked afresh each time.
  if (started == 0) return facts_->processElevatedNow(pid);
  std::pair key{pid, started};
  {
    std::lock_guard lk(cacheMu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
  }
  bool v = facts_->processElevatedNow(pid);
  std::lock_guard lk(cacheMu_);
  // Answers never expire: a bounded map is started over instead.
  if (cache_.size() > 256) cache_.clear();
  cache_[key] = v;
  return v;
}

bool elevationChecks::windowElevated(uint64_t hwnd) {
  if (hwnd == 0) return false;
  uint64_t root = facts_->rootWindow(hwnd);
  return processElevated(facts_->windowPid(root ? root : hwnd));
}

bool elevationChecks::elevatedTarget() {
  std::lock_guard lk(targetMu_);
  auto now = clock_.now();
  if (evaluatedAt_ && now - *evaluatedAt_ < std::chrono::milliseconds(100)) return lastTarget_;
  evaluatedAt_ = now;
  bool v = windowElevated(facts_->foregroundWindow());
  if (!v) {
    auto under = facts_->windowAtCursor();
    v = under && windowElevated(*under);
  }
  lastTarget_ = v;
  return v;
}

bool elevationChecks::windowElevatedNow(uint64_t hwnd) {
  std::lock_guard lk(targetMu_);
  return windowElevated(hwnd);
}

bool elevationChecks::setWindowPosVia(uint64_t hwnd, const std::function<bool()>& local, int x, int y, int w, int h,
                                      unsigned flags, uint64_t after) {
  if (local()) return true;
  if (!windowElevatedNow(hwnd)) return false;
  std::string line = sprintf("win pos %llu %d %d %d %d %u", static_cast<unsigned long long>(hwnd), x, y, w, h, flags);
  // The top of the order is the host's own choice without the field.
  if (after != 0) line += sprintf(" %lld", static_cast<long long>(after));
  return hostWindow_(line);
}

bool elevationChecks::showWindowVia(uint64_t hwnd, int cmd, const std::function<bool()>& local) {
  if (windowElevatedNow(hwnd) && hostWindow_(sprintf("win show %llu %d", static_cast<unsigned long long>(hwnd), cmd)))
    return true;
  return local();
}

bool elevationChecks::setWindowPosAny(uint64_t hwnd, uint64_t after, int x, int y, int w, int h, unsigned flags) {
  return setWindowPosVia(
      hwnd, [&] { return facts_->setWindowPos(hwnd, after, x, y, w, h, flags); }, x, y, w, h, flags, after);
}

void elevationChecks::showWindowAny(uint64_t hwnd, int cmd) {
  showWindowVia(hwnd, cmd, [&] {
    facts_->showWindow(hwnd, cmd);
    return true;
  });
}

}  // namespace kv
