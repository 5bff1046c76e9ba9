#include "streamhost/linkcontrol.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace kv {

using namespace std::chrono_literals;

std::optional<linkReport> parseLinkReport(std::span<const uint8_t> p) {
  if (p.size() < 6) return std::nullopt;
  linkReport r;
  r.delayMs = (int64_t{p[0]} << 8) | p[1];
  r.kbps = (int64_t{p[2]} << 24) | (int64_t{p[3]} << 16) | (int64_t{p[4]} << 8) | p[5];
  return r;
}

bool linkAdapt() {
  static const bool on = [] {
    const char* v = std::getenv("KELVARA_LINK_ADAPT");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return on;
}

linkControl::linkControl(bool adapt, Clock& clock, bool runTicker)
    : adapt_(adapt), clock_(clock), runTicker_(runTicker) {}

linkControl::~linkControl() {
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
}

uint64_t linkControl::newSession() {
  if (runTicker_) {
    std::call_once(started_, [this] {
      ticker_ = std::jthread([this](std::stop_token stop) {
        ticker t(clock_, 1s);
        while (t.wait(stop) != ticker::event::stopped) tick(clock_.now());
      });
    });
  }
  open_.fetch_add(1, std::memory_order_relaxed);
  return nextID_.fetch_add(1, std::memory_order_relaxed) + 1;
}

void linkControl::endSession(uint64_t id) {
  open_.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  reports_.erase(id);
}

void linkControl::noteReport(uint64_t id, int64_t delayMs, int64_t kbps) {
  const steadyTime now = clock_.now();
  std::lock_guard lk(mu_);
  reports_[id] = linkReport{now, delayMs, kbps};
}

void linkControl::noteDrop() {
  const steadyTime now = clock_.now();
  std::lock_guard lk(mu_);
  drops_.push_back(now);
}

void linkControl::set(int64_t kbps, steadyTime t) {
  capKbps_ = kbps;
  lastChange_ = t;
  cap_.store(kbps, std::memory_order_relaxed);
}

void linkControl::tick(steadyTime t) {
  const int64_t sample = sent_.exchange(0, std::memory_order_relaxed) * 8 / 1000;
  std::lock_guard lk(mu_);

  if (!adapt_ && testCap_.load(std::memory_order_relaxed) <= 0) {
    if (capKbps_ != 0) set(0, t);
    clearTrouble();
    troubleRun_ = 0;
    return;
  }
  sentKbps_ = (sample + sentKbps_) / 2;

  int64_t maxDelay = 0, got = 0, n = 0;
  for (const auto& [id, r] : reports_) {
    if (t - r.at > 1500ms) continue;  // stale: kept, not weighed
    maxDelay = std::max(maxDelay, r.delayMs);
    got += r.kbps;
    ++n;
  }
  std::erase_if(drops_, [&](steadyTime d) { return t - d > 2s; });

  if (n > 0 && maxDelay >= 120 && lastDelay_ <= maxDelay + 20) {
    ++lateTicks_;
  } else {
    lateTicks_ = 0;
  }
  lastDelay_ = maxDelay;

  if (lastChange_ && t - *lastChange_ < 4s) {  // settling after a change
    clearTrouble();
    return;
  }

  const bool trouble = drops_.size() >= 2 || lateTicks_ >= 2;
  if (trouble) {
    lastTrouble_ = t;
    ++troubleRun_;
  } else {
    troubleRun_ = 0;
    cleanPeak_[static_cast<size_t>(cleanAt_ % 30)] = sample;
    ++cleanAt_;
  }

  if (trouble) {
    if (capKbps_ == 0 && troubleRun_ < 3) return;  // a first budget needs three in a row
    const int64_t rate = (n > 0 && got != 0) ? got : sentKbps_;
    int64_t floor = rate * 8 / 10;
    if (floor <= 300) floor = 300;
    int64_t next;
    if (capKbps_ > 0) {
      if (rate * 10 >= capKbps_ * 9) {  // still carries 90 % of the budget
        clearTrouble();
        return;
      }
      next = std::max(floor, capKbps_ / 2);
      if (next >= capKbps_) {
        clearTrouble();
        return;
      }
    } else {
      const int64_t peak = std::max<int64_t>(0, *std::max_element(cleanPeak_.begin(), cleanPeak_.end()));
      next = std::max(floor, peak / 2);
    }
    failedKbps_ = std::max(rate, next);
    failedAt_ = t;
    logf(
        "link: slow connection (frames %lld ms late, %lld dropped bursts, %lld kbit/s got through): video budget %lld "
        "kbit/s",
        static_cast<long long>(maxDelay), static_cast<long long>(drops_.size()), static_cast<long long>(rate),
        static_cast<long long>(next));
    set(next, t);
    clearTrouble();
    return;
  }

  if (capKbps_ <= 0) return;
  if (lastTrouble_ && t - *lastTrouble_ < 10s) return;
  if (lastChange_ && t - *lastChange_ < 6s) return;
  int64_t next = capKbps_ * 2;
  if (failedAt_ && t - *failedAt_ < 120s) next = std::min(next, failedKbps_ * 9 / 10);
  if (next <= capKbps_ * 11 / 10) return;
  if (next >= 40000) {
    logf("link: connection is fast again, video budget removed");
    set(0, t);
    return;
  }
  logf("link: connection is clean, video budget %lld kbit/s", static_cast<long long>(next));
  set(next, t);
}

}  // namespace kv
