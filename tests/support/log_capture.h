// Log lines a test looks at, caught from its start to its end.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace kv::test {

// Installs a log tap when made and clears the taps when it goes, so a test
// that stops early (a failed ASSERT) leaves no tap behind over its locals.
// The caught lines live in a block the tap shares: a line logged on another
// thread just as the capture goes still finds live memory, and once the
// capture is gone it is neither kept nor passed on.
//
// keep (optional) chooses the lines to keep; each (optional) sees every kept
// line as it arrives, under the capture's lock, so it must not log itself.
class logCapture {
 public:
  using keepFn = std::function<bool(std::string_view line)>;
  using eachFn = std::function<void(std::string_view line)>;

  explicit logCapture(keepFn keep = {}, eachFn each = {}) : s_(std::make_shared<shared>()) {
    s_->keep = std::move(keep);
    s_->each = std::move(each);
    logAddTap([s = s_](std::string_view line) {
      std::lock_guard lk(s->mu);
      if (!s->open || (s->keep && !s->keep(line))) return;
      s->lines.emplace_back(line);
      if (s->each) s->each(line);
    });
  }
  ~logCapture() { stop(); }
  logCapture(const logCapture&) = delete;
  logCapture& operator=(const logCapture&) = delete;

  // Filters for the constructor.
  static keepFn containing(std::string part) {
    return [part = std::move(part)](std::string_view line) { return line.find(part) != std::string_view::npos; };
  }
  static keepFn startingWith(std::string prefix) {
    return [prefix = std::move(prefix)](std::string_view line) { return line.starts_with(prefix); };
  }

  std::vector<std::string> lines() const {
    std::lock_guard lk(s_->mu);
    return s_->lines;
  }
  // Whether a kept line contains part, and how many do.
  bool has(std::string_view part) const { return count(part) > 0; }
  size_t count(std::string_view part) const {
    std::lock_guard lk(s_->mu);
    size_t n = 0;
    for (const auto& l : s_->lines) n += l.find(part) != std::string::npos;
    return n;
  }

  // Ends the capture before the test does (clearing the taps) and gives the
  // lines caught; later calls only give them again.
  std::vector<std::string> stop() {
    bool wasOpen;
    {
      std::lock_guard lk(s_->mu);
      wasOpen = std::exchange(s_->open, false);
    }
    if (wasOpen) logClearTaps();
    return lines();
  }

 private:
  struct shared {
    std::mutex mu;
    bool open = true;
    keepFn keep;
    eachFn each;
    std::vector<std::string> lines;
  };
  std::shared_ptr<shared> s_;
};

}  // namespace kv::test
