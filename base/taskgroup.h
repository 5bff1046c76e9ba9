// Short tasks started one per job and not waited for by their starter,
// yet all finished before their owner goes away: the owner's destructor
// waits for whatever still runs.
//
// Every task's thread is joined, never detached: with the mingw-w64
// threads library a thread detached while it is ending can hand its
// bookkeeping to two later threads at once, so that one of those never
// runs its function (or runs with a null argument and crashes). Finished
// threads are joined on the next spawn and by wait().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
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
    std::list<task> finished;
    {
      std::lock_guard lk(mu_);
      takeFinished(finished);
      auto it = tasks_.emplace(tasks_.end());
      running_++;
      try {
        it->th = std::thread([this, it, fn = std::move(fn)] {
          fn();
          std::lock_guard lk(mu_);
          it->done = true;
          if (--running_ == 0) cv_.notify_all();
        });
      } catch (...) {
        tasks_.erase(it);
        running_--;
        throw;
      }
    }
    for (auto& t : finished) t.th.join();
  }

  // Waits until no task runs and every task's thread has ended.
  void wait() {
    for (;;) {
      std::list<task> all;
      {
        std::unique_lock lk(mu_);
        // Short slices: a lost wake-up costs a moment, never a hang.
        while (!cv_.wait_for(lk, std::chrono::milliseconds(50), [&] { return running_ == 0; })) {
        }
        if (tasks_.empty()) return;
        all.splice(all.end(), tasks_);
      }
      for (auto& t : all) t.th.join();
    }
  }

  std::size_t running() const {
    std::lock_guard lk(mu_);
    return running_;
  }

 private:
  struct task {
    std::thread th;
    bool done = false;  // fn has returned; the thread only has to exit
  };

  // Moves the tasks whose function has returned to out (mu_ held).
  void takeFinished(std::list<task>& out) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done) out.splice(out.end(), tasks_, it);
      it = next;
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::list<task> tasks_;
  std::size_t running_ = 0;
};

}  // namespace kv
