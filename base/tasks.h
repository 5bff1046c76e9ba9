// The few concurrency primitives the program is built on: a clock tests can
// drive, a done latch, a one-slot signal, a value slot, a bounded queue and a
// ticker. Loops wait on these and on a std::stop_token, never on raw sleeps.
//
// Build every wait on these, never on std::counting_semaphore,
// std::binary_semaphore, std::latch, std::barrier or std::atomic<T>::wait:
// with the mingw-w64 g++ 12 runtime those lose wake-ups (a release or notify
// that the sleeper never sees), and a thread waiting in one hangs for good.
// The waits here are a mutex and condition variable that also look at their
// stop request between short slices. scripts/check-waits.sh (the CTest test
// "no_lossy_waits") keeps the others out of the sources.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace kv {

using steadyTime = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;
using std::chrono::seconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual steadyTime now() const = 0;
  // Wall-clock Unix time in nanoseconds.
  virtual long long unixNanos() const = 0;
  long long unixSeconds() const { return unixNanos() / 1'000'000'000; }
  // Waits on cv (lk held) until pred() holds, stop is requested or the clock
  // reaches deadline. Returns pred().
  virtual bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token stop,
                         steadyTime deadline, const std::function<bool()>& pred) = 0;
  // Sleeps for d unless stop is requested first; returns false when stopped.
  bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop = {});
};

// The real clocks.
Clock& systemClock();

// A clock that moves only when told to. Waiters notice an advance within a
// couple of real milliseconds.
class fakeClock final : public Clock {
 public:
  fakeClock();
  steadyTime now() const override;
  long long unixNanos() const override;
  bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token stop,
                 steadyTime deadline, const std::function<bool()>& pred) override;
  void advance(std::chrono::nanoseconds d);
  void setUnixNanos(long long n);

 private:
  // Atomics rather than a lock: readers poll these from many threads.
  std::atomic<steadyTime::rep> now_;
  std::atomic<long long> unix_;
};

// Closes once; any number of waiters. A thin owner of a stop_source so loops
// can take its token.
class doneLatch {
 public:
  // True only for the call that closed it.
  bool close();
  bool closed() const { return src_.stop_requested(); }
  std::stop_token token() const { return src_.get_token(); }
  // Waits until closed or the time-out passes; returns closed().
  bool wait(std::chrono::nanoseconds timeout, Clock& clock = systemClock()) const;

 private:
  std::stop_source src_;
};

// One-slot wake-up: senders never wait, several notifies before a wait merge
// into one.
class wakeup {
 public:
  void notify();
  // Waits for a notify (consuming it), stop, or the deadline; true when notified.
  bool waitUntil(std::stop_token stop, steadyTime deadline, Clock& clock = systemClock());
  bool wait(std::stop_token stop);
  // Takes a pending notify without waiting.
  bool tryTake();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool set_ = false;
};

// Holds the latest value put and not yet taken: a new put replaces an older
// pending one, so the reader always acts on the newest request.
template <class T>
class valueSlot {
 public:
  void put(T v) {
    {
      std::lock_guard lk(mu_);
      v_ = std::move(v);
    }
    cv_.notify_all();
  }
  std::optional<T> take(std::stop_token stop, steadyTime deadline, Clock& clock = systemClock()) {
    std::unique_lock lk(mu_);
    clock.waitUntil(lk, cv_, stop, deadline, [&] { return v_.has_value(); });
    std::optional<T> out = std::move(v_);
    v_.reset();
    return out;
  }
  std::optional<T> take(std::stop_token stop) { return take(stop, steadyTime::max()); }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> v_;
};

// A bounded FIFO whose send never blocks: a full queue refuses.
template <class T>
class boundedQueue {
 public:
  explicit boundedQueue(size_t cap) : cap_(cap) {}
  bool send(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  // Waits for an item; empty on stop, deadline or a closed and drained queue.
  std::optional<T> receive(std::stop_token stop, steadyTime deadline = steadyTime::max(),
                           Clock& clock = systemClock()) {
    std::unique_lock lk(mu_);
    clock.waitUntil(lk, cv_, stop, deadline, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  std::optional<T> tryReceive() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

// Fires every interval and at once on a kick; kicks that come together merge.
class ticker {
 public:
  enum class event { tick, kick, stopped };
  ticker(Clock& clock, std::chrono::nanoseconds interval);
  void kick() { kick_.notify(); }
  event wait(std::stop_token stop);

 private:
  Clock& clock_;
  std::chrono::nanoseconds interval_;
  steadyTime next_;
  wakeup kick_;
};

}  // namespace kv
