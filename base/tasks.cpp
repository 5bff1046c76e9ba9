#include "base/tasks.h"

#include <thread>

#include "base/tasks_sys.h"

namespace kv {
namespace {

class realClock final : public Clock {
 public:
  steadyTime now() const override { return std::chrono::steady_clock::now(); }
  long long unixNanos() const override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token stop,
                 steadyTime deadline, const std::function<bool()>& pred) override {
    return realWaitUntil(lk, cv, stop, deadline, pred);
  }
};

}  // namespace

Clock& systemClock() {
  static realClock c;
  return c;
}

bool Clock::sleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  waitUntil(lk, cv, stop, now() + d, [] { return false; });
  return !stop.stop_requested();
}

fakeClock::fakeClock()
    : now_((steadyTime{} + std::chrono::hours(1)).time_since_epoch().count()),
      unix_(1'700'000'000LL * 1'000'000'000LL) {}

steadyTime fakeClock::now() const { return steadyTime(steadyTime::duration(now_.load())); }

long long fakeClock::unixNanos() const { return unix_.load(); }

void fakeClock::advance(std::chrono::nanoseconds d) {
  now_ += std::chrono::duration_cast<steadyTime::duration>(d).count();
  unix_ += d.count();
}

void fakeClock::setUnixNanos(long long n) { unix_ = n; }

bool fakeClock::waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token stop,
                          steadyTime deadline, const std::function<bool()>& pred) {
  // Real notifies wake at once; advances of fake time are seen on the next poll.
  while (!pred() && !stop.stop_requested() && now() < deadline) {
    // No stop-token wait here (see realClock): polling sees the stop too.
    cv.wait_for(lk, std::chrono::milliseconds(2), [&] { return pred() || stop.stop_requested(); });
  }
  return pred();
}

bool doneLatch::close() { return src_.request_stop(); }

bool doneLatch::wait(std::chrono::nanoseconds timeout, Clock& clock) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  auto tok = token();
  clock.waitUntil(lk, cv, tok, clock.now() + timeout, [] { return false; });
  return closed();
}

void wakeup::notify() {
  {
    std::lock_guard lk(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool wakeup::waitUntil(std::stop_token stop, steadyTime deadline, Clock& clock) {
  std::unique_lock lk(mu_);
  bool got = clock.waitUntil(lk, cv_, stop, deadline, [&] { return set_; });
  if (got) set_ = false;
  return got;
}

bool wakeup::wait(std::stop_token stop) { return waitUntil(stop, steadyTime::max()); }

bool wakeup::tryTake() {
  std::lock_guard lk(mu_);
  bool was = set_;
  set_ = false;
  return was;
}

ticker::ticker(Clock& clock, std::chrono::nanoseconds interval)
    : clock_(clock),
      interval_(interval),
      next_(clock.now() + std::chrono::duration_cast<steadyTime::duration>(interval)) {}

ticker::event ticker::wait(std::stop_token stop) {
  if (stop.stop_requested()) return event::stopped;
  bool kicked = kick_.waitUntil(stop, next_, clock_);
  if (stop.stop_requested()) return event::stopped;
  if (kicked) return event::kick;
  auto step = std::chrono::duration_cast<steadyTime::duration>(interval_);
  next_ += step;
  auto now = clock_.now();
  if (next_ <= now) next_ = now + step;
  return event::tick;
}

}  // namespace kv
