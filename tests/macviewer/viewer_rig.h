// What the Mac viewer's tests stand it on: a window in memory, a paired
// computer whose state the test sets, and a game-mode switch.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/tasks.h"
#include "macviewer/viewer.h"

namespace kv::test {

// Windows in memory, one thread each, as the real window's thread lives
// until the window is destroyed.
class memoryWindows final : public macWindowSystem {
 public:
  ~memoryWindows() override {
    std::vector<std::thread> all;
    {
      std::lock_guard lk(mu_);
      for (auto& [h, w] : wins_) w->destroy.close();
      for (auto& [h, w] : wins_) all.push_back(std::move(w->th));
    }
    for (auto& t : all) t.join();
  }
  std::atomic<bool> refuse{false};

  macWindowHandle openWindow(const std::shared_ptr<macViewer>& v, const std::string& title,
                             std::function<void()> ended) override {
    if (refuse) return 0;
    std::lock_guard lk(mu_);
    auto w = std::make_shared<win>();
    w->viewer = v;
    w->title = title;
    macWindowHandle h = ++next_;
    wins_[h] = w;
    w->th = std::thread([w, ended = std::move(ended)] {
      (void)w->destroy.wait(std::chrono::hours(24));
      w->gone = true;
      ended();
    });
    return h;
  }
  void postDestroy(macWindowHandle h) override {
    if (auto w = find(h)) {
      w->destroyPosted = true;
      w->destroy.close();
    }
  }
  void sendScale(macViewer& v, macWindowHandle) override { v.input.send({{7, 6, 100, 100000, 100000}}); }
  void macResized(macViewer&, macWindowHandle h) override {
    if (auto w = find(h)) w->resized++;
  }
  void compose(macViewer&, macWindowHandle h) override {
    if (auto w = find(h)) w->composed++;
  }
  void setCursor(macViewer&, const std::string& png, int32_t hx, int32_t hy) override {
    std::lock_guard lk(mu_);
    cursors_.push_back({png, hx, hy});
  }

  // The user closes the window: the close record goes out, the window goes.
  void userClose(macWindowHandle h) {
    if (auto w = find(h)) {
      if (auto v = w->viewer.lock()) v->input.send({{7, 1, 0, 0, 0}});
      w->destroy.close();
    }
  }

  struct win {
    std::weak_ptr<macViewer> viewer;
    std::string title;
    doneLatch destroy;
    std::atomic<bool> gone{false}, destroyPosted{false};
    std::atomic<int> composed{0}, resized{0};
    std::thread th;
  };
  std::shared_ptr<win> find(macWindowHandle h) {
    std::lock_guard lk(mu_);
    auto it = wins_.find(h);
    return it == wins_.end() ? nullptr : it->second;
  }
  size_t opened() {
    std::lock_guard lk(mu_);
    return wins_.size();
  }
  struct cursor {
    std::string png;
    int32_t hx, hy;
  };
  std::vector<cursor> cursors() {
    std::lock_guard lk(mu_);
    return cursors_;
  }

 private:
  std::mutex mu_;
  std::map<macWindowHandle, std::shared_ptr<win>> wins_;
  macWindowHandle next_ = 0x1000;
  std::vector<cursor> cursors_;
};

// The paired computer as a test sets it; messages are recorded.
class testPeer final : public macPeerLink {
 public:
  appSnapshot snapshot() override {
    std::lock_guard lk(mu_);
    snapshots++;
    return snap;
  }
  result<std::string> requestPeer(const std::string& kind, const json& value, bool mayQueue,
                                  std::chrono::milliseconds timeout) override {
    {
      std::lock_guard lk(mu_);
      sent.push_back({kind, value, mayQueue, timeout});
    }
    // A stalled Mac: the call takes until the test lets it go.
    if (stall) (void)stall->wait(std::chrono::seconds(30));
    std::lock_guard lk(mu_);
    if (!failWith.empty()) return fail(failWith);
    return std::string("{}");
  }
  struct message {
    std::string kind;
    json value;
    bool mayQueue;
    std::chrono::milliseconds timeout;
  };
  std::vector<message> messages() {
    std::lock_guard lk(mu_);
    return sent;
  }
  void set(appSnapshot s) {
    std::lock_guard lk(mu_);
    snap = std::move(s);
  }
  std::string failWith;
  std::shared_ptr<doneLatch> stall;
  int snapshots = 0;

 private:
  std::mutex mu_;
  appSnapshot snap;
  std::vector<message> sent;
};

class switchGameMode final : public macGameMode {
 public:
  bool gamePaused() override { return on; }
  std::atomic<bool> on{false};
};

// A compositor that answers at once, counting its frames.
class instantFrames final : public frameClock {
 public:
  result<void> nextFrame() override {
    calls++;
    if (failing) return fail("no compositor");
    return {};
  }
  std::atomic<int> calls{0};
  std::atomic<bool> failing{false};
};

}  // namespace kv::test
