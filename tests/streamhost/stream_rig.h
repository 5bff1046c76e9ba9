// A running agent with a stream host whose neighbours are fakes, and the
// fake Mac that opens streams to it over loopback.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/tasks.h"
#include "core/app.h"
#include "streamhost/framing.h"
#include "streamhost/stream.h"
#include "tests/support/fake_mac.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_stream.h"
#include "tests/support/fake_systemhost.h"

namespace kv::test {

// A call log shared by the fakes, in order.
class callLog {
 public:
  void add(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  std::vector<std::string> all() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  size_t count(const std::string& s) const {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), s));
  }
  void clear() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class fakeAppWindows final : public appWindowsNotBuilt {
 public:
  explicit fakeAppWindows(callLog& log) : log_(log) {}
  std::string nativeGame(std::string_view exe) override { return exe == "cs2.exe" ? "relative" : ""; }
  bool gamePaused() override { return paused; }
  void hideTaskbar() override { log_.add("hideTaskbar"); }
  void restoreTaskbar() override { log_.add("restoreTaskbar"); }
  std::pair<uint64_t, std::string> foregroundGame() override { return {gameWindow, "cs2.exe"}; }
  bool isFrontWindow(uint64_t w) override { return front && w == gameWindow; }
  void windowOp(streamSession&, std::string_view p) override { log_.add("op " + std::string(p)); }
  bool placeWindowClick(streamSession&, std::string& p) override { return p.size() != 18 || acceptClicks; }
  std::atomic<bool> paused{false}, front{true}, acceptClicks{true};
  std::atomic<uint64_t> gameWindow{0};

 private:
  callLog& log_;
};

// Records each encoder start; the encoder itself sends one "H" and waits
// for the session's end.
class fakeVideo final : public desktopVideo {
 public:
  void video(std::shared_ptr<streamSession> s, const std::string&, int fps, int kbps) override {
    {
      std::lock_guard lk(mu_);
      starts_.push_back({fps, kbps});
    }
    cv_.notify_all();
    s->queueVideo(frame('H', "avcC"));
  }
  std::vector<std::pair<int, int>> waitStarts(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(60), [&] { return starts_.size() >= n; });
    return starts_;
  }
  std::vector<std::pair<int, int>> starts() {
    std::lock_guard lk(mu_);
    return starts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int, int>> starts_;
};

// A single-window stream that lasts until the Mac closes its connection.
class fakeWindowStreamer final : public windowStreamer {
 public:
  void hWindowStream(std::unique_ptr<netConn> conn, uint64_t hwnd, int fps, int kbps, bool chroma) override {
    {
      std::lock_guard lk(mu);
      last = {hwnd, fps, kbps, chroma};
    }
    char b;
    conn->setReadTimeout(std::chrono::seconds(30));
    while (conn->read(&b, 1)) {
    }
  }
  struct call {
    uint64_t hwnd = 0;
    int fps = 0, kbps = 0;
    bool chroma = false;
  };
  std::mutex mu;
  call last;
};

class fixedMedia final : public mediaTool {
 public:
  std::string ffmpegPath() override {
    std::lock_guard lk(mu);
    return path;
  }
  std::mutex mu;
  std::string path = "C:\\ffmpeg\\ffmpeg.exe";
};

class probeLink final : public linkPacer {
 public:
  int autoBitrate(netConn&) override { return 12345; }
  void markVideo(netConn&) override { marked++; }
  void throttleWait(size_t) override {}
  void noteSent(size_t) override {}
  std::atomic<int> marked{0};
};

inline streamTimings fastTimings() {
  streamTimings t;
  t.heartbeatReadDeadline = std::chrono::milliseconds(300);
  t.desktopOwnerPoll = std::chrono::milliseconds(20);
  return t;
}

class streamRig {
 public:
  // appWindows: app-window services in place of the recording fake;
  // windowsInstead: the single-window streams to run in place of the fake one.
  explicit streamRig(streamTimings t = fastTimings(), std::shared_ptr<appWindowServices> appWindows = nullptr,
                     std::shared_ptr<windowStreamer> windowsInstead = nullptr) {
    streamHostDeps d{.clock = clock};
    d.input = std::make_shared<injector>(rec);
    d.appWindows = appWindows ? appWindows : apps;
    d.systemHost = sys;
    d.video = video;
    d.windows = windowsInstead ? windowsInstead : windows;
    d.link = link;
    d.media = media;
    host = std::make_shared<streamHost>(std::move(d), t);
    peerServices ps;
    ps.stream = host;
    agent = std::make_unique<runningAgent>(clock, &mac, ps);
  }
  ~streamRig() { stopAgent(); }

  // Stops the agent while fake time keeps moving, so teardowns waiting on it end.
  void stopAgent() { stopAgentWhileTimeMoves(agent, clock); }

  result<std::unique_ptr<macStream>> open(std::vector<std::pair<std::string, std::string>> headers = {},
                                          macStream::request r = {}) {
    r.headers.insert(r.headers.end(), headers.begin(), headers.end());
    return macStream::open(mac, agent->port(), r);
  }
  // A stream answered 200 whose encoder has started.
  std::unique_ptr<macStream> openLive(std::vector<std::pair<std::string, std::string>> headers = {}) {
    size_t before = video->starts().size();
    auto s = open(std::move(headers));
    EXPECT_TRUE(s) << (s ? "" : s.error().msg);
    if (!s) return nullptr;
    EXPECT_EQ((*s)->status(), 200) << (*s)->refusal();
    video->waitStarts(before + 1);
    return std::move(*s);
  }
  // Every handler has ended (fake time moves on so their last waits pass).
  bool idle() {
    bool ok = eventually([&] {
      clock.advance(std::chrono::milliseconds(250));
      auto o = host->view().open();
      return o.handlers == 0 && o.sessions == 0 && o.windowStreams == 0 && o.windowModeSessions == 0 &&
             host->windowModeAppCount() == 0;
    });
    if (!ok) {
      auto o = host->view().open();
      ADD_FAILURE() << "still busy: " << o.handlers << " handlers, " << o.sessions << " registered, " << o.windowStreams
                    << " window streams, " << o.windowModeSessions << " window-mode sessions, "
                    << host->windowModeAppCount() << " window-mode apps";
    }
    return ok;
  }

  fakeClock clock;
  fakeMac mac{fakeMac::with(clock)};
  callLog log;
  std::shared_ptr<inputRecorder> rec = std::make_shared<inputRecorder>();
  std::shared_ptr<fakeSystemHost> sys =
      std::make_shared<fakeSystemHost>([this](std::string s) { log.add(std::move(s)); });
  std::shared_ptr<fakeAppWindows> apps = std::make_shared<fakeAppWindows>(log);
  std::shared_ptr<fakeVideo> video = std::make_shared<fakeVideo>();
  std::shared_ptr<fakeWindowStreamer> windows = std::make_shared<fakeWindowStreamer>();
  std::shared_ptr<probeLink> link = std::make_shared<probeLink>();
  std::shared_ptr<fixedMedia> media = std::make_shared<fixedMedia>();
  std::shared_ptr<streamHost> host;
  std::unique_ptr<runningAgent> agent;
};

}  // namespace kv::test
