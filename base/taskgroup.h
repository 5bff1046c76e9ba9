// Short tasks started one per job and not waited for by their starter,
// yet all finished before their owner goes away: the owner's destructor
// waits for whatever still runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace kv {

class taskGroup {
 public:
  taskGroup() = default;
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;
  ~taskGroup() { wait(); }

  // Runs fn on a thread of its own.
  void spawn(std::function<void()> fn) {
    {
      std::lock_guard lk(mu_);
      running_++;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(mu_);
      if (--running_ == 0) cv_.notify_all();
    }).detach();
  }

  // Waits until no task runs.
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
  }

  std::size_t running() const {
    std::lock_guard lk(mu_);
    return running_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t running_ = 0;
};

}  // namespace kv
