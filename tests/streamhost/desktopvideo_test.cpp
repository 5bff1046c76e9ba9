// The desktop video loop and its encoder runs over scripted encoders: the
// order of kinds and the waits between failed runs, the backlog and
// key-frame rules, pictures held back in app streams and the watcher that
// restarts an encoder, and the SYSTEM host's stream in place of a local one.
#include "streamhost/desktopvideo.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "streamhost/session.h"
#include "tests/streamhost/flv_rig.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_systemhost.h"
#include "tests/support/instant_clock.h"
#include "tests/support/log_capture.h"

namespace kv {
namespace {

using namespace test;
using std::chrono::milliseconds;

const std::string H = avcHeader(0, "\x01rec"), K = avcPicture(0, true, nal("key")), P = avcPicture(16, false, nal("p"));

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// An encoder whose output the test writes as it goes; reads wait for it.
class pipeEncoder final : public launchedEncoder {
 public:
  explicit pipeEncoder(std::string first = "", bool ended = false) : data_(std::move(first)), ended_(ended) {}
  result<size_t> read(void* buf, size_t n) override {
    std::unique_lock lk(mu_);
    if (data_.empty() && !ended_ && !stopped_) {
      waiting_++;
      cv_.notify_all();
    }
    cv_.wait(lk, [&] { return !data_.empty() || ended_ || stopped_; });
    if (stopped_ || data_.empty()) return fail("EOF");
    size_t take = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), take);
    data_.erase(0, take);
    return take;
  }
  std::string errorHead() const override { return err; }
  void stop() override {
    std::lock_guard lk(mu_);
    stops_++;
    stopped_ = true;
    cv_.notify_all();
  }
  int pid() const override { return 0; }

  void feed(const std::string& b) {
    std::lock_guard lk(mu_);
    data_ += b;
    cv_.notify_all();
  }
  void end() {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // Waits until the reader has taken everything and asks for more: all that
  // was fed has been acted on.
  bool waitIdle(int times = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return waiting_ >= times && data_.empty(); });
  }
  int stops() const {
    std::lock_guard lk(mu_);
    return stops_;
  }
  bool stopped() const {
    std::lock_guard lk(mu_);
    return stopped_;
  }
  std::string err;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool ended_ = false, stopped_ = false;
  int stops_ = 0, waiting_ = 0;
};

// Starts what the test planned, one entry per start; a start past the plan fails.
class plannedLauncher final : public encoderLauncher {
 public:
  result<std::shared_ptr<launchedEncoder>> start(const std::string& ffmpeg,
                                                 const std::vector<std::string>& args) override {
    std::lock_guard lk(mu);
    starts.push_back(args);
    this->ffmpeg = ffmpeg;
    if (onStart) onStart(starts.size());
    if (plan.empty()) return fail("exec: no such encoder");
    auto e = plan.front();
    plan.pop_front();
    if (!e) return fail("exec: no such encoder");
    return std::shared_ptr<launchedEncoder>(e);
  }
  std::mutex mu;
  std::deque<std::shared_ptr<pipeEncoder>> plan;  // null: that start fails
  std::vector<std::vector<std::string>> starts;
  std::string ffmpeg;
  std::function<void(size_t)> onStart;
};

class gameWindows final : public appWindowsNotBuilt {
 public:
  uint64_t gameCaptureTarget() override {
    asked++;
    return game;
  }
  std::atomic<uint64_t> game{0};
  std::atomic<int> asked{0};
};

class ownCopy final : public mediaTool {
 public:
  std::string ffmpegPath() override { return "ffmpeg"; }
  bool ownFFmpegReady() override { return ready; }
  bool ready = false;
};

// The kind and the window-mode flag stand for the whole command line.
class kindCommand final : public desktopEncoderCommand {
 public:
  result<std::vector<std::string>> args(std::string_view kind, int fps, int kbps, bool window) override {
    return std::vector<std::string>{std::string(kind), std::to_string(fps), std::to_string(kbps),
                                    window ? "window" : "desktop"};
  }
};

struct rig {
  explicit rig(Clock& clock = systemClock()) {
    desktopVideoDeps d{.clock = clock};
    d.apps = apps;
    d.host = host;
    d.media = media;
    d.launcher = launcher;
    d.command = std::make_shared<kindCommand>();
    pipe = std::make_unique<desktopPipeline>(std::move(d));
    conn = new recordConn;
    s = std::make_shared<streamSession>(std::unique_ptr<netConn>(conn),
                                        streamSession::capacities{.video = 1000, .controls = 90, .windowLists = 0},
                                        nullptr, systemClock());
  }
  std::shared_ptr<pipeEncoder> plan(std::string first = "", bool ended = false) {
    auto e = std::make_shared<pipeEncoder>(std::move(first), ended);
    std::lock_guard lk(launcher->mu);
    launcher->plan.push_back(e);
    return e;
  }
  bool run(const std::string& kind = "qsv", int fps = 60, int kbps = 30000) {
    return pipe->runEncoder(*s, "C:\\ffmpeg.exe", kind, fps, kbps);
  }
  // "H", "K" (key picture) and "P" in the order the session sends them.
  std::vector<std::string> sent() { return drainQueued(*s, *conn); }

  std::shared_ptr<gameWindows> apps = std::make_shared<gameWindows>();
  std::shared_ptr<fakeSystemHost> host = std::make_shared<fakeSystemHost>();
  std::shared_ptr<ownCopy> media = std::make_shared<ownCopy>();
  std::shared_ptr<plannedLauncher> launcher = std::make_shared<plannedLauncher>();
  std::unique_ptr<desktopPipeline> pipe;
  recordConn* conn;
  std::shared_ptr<streamSession> s;
};

std::vector<std::string> lines(std::function<void()> fn, std::string_view containing = "stream: ") {
  test::logCapture caught(test::logCapture::containing(std::string(containing)));
  fn();
  return caught.stop();
}

using strings = std::vector<std::string>;

TEST(DesktopVideo, FailedRunsAlternateKindsAndWaitLongerAndLonger) {
  struct tcase {
    const char* name;
    std::optional<virtualDisplayDevice> display;
    std::string first, second;
  };
  for (const auto& c :
       {tcase{"own screen", std::nullopt, "qsv", "nvenc"},
        tcase{"virtual display elsewhere", virtualDisplayDevice{"\\\\.\\DISPLAY9", false}, "qsv", "nvenc"},
        tcase{"virtual display attached", virtualDisplayDevice{"\\\\.\\DISPLAY9", true}, "nvenc", "qsv"}}) {
    SCOPED_TRACE(c.name);
    testing::instantClock clock;
    rig r(clock);
    r.host->display = c.display;
    r.launcher->onStart = [&](size_t n) {
      if (n == 16) r.s->close();
    };
    auto said = lines([&] { r.pipe->video(r.s, "ffmpeg", 60, 30000); }, "produced no picture");
    ASSERT_EQ(r.launcher->starts.size(), 16u);
    for (size_t i = 0; i < 16; i++) EXPECT_EQ(r.launcher->starts[i][0], i % 2 == 0 ? c.first : c.second) << i;
    // No wait after the first failure; then 400 ms four times, 2 s six times, then 8 s.
    std::vector<long long> want = {400, 400, 400, 400, 2000, 2000, 2000, 2000, 2000, 2000, 8000, 8000, 8000, 8000};
    EXPECT_EQ(clock.sleeps<milliseconds>(), want);
    ASSERT_EQ(said.size(), 15u);
    EXPECT_EQ(said[0], "stream: " + c.first + " encoder produced no picture, trying the next one");
    EXPECT_TRUE(r.s->done.closed());
  }
}

TEST(DesktopVideo, ARunWithPicturesIsRepeatedAtOnceAndClearsTheFailures) {
  testing::instantClock clock;
  rig r(clock);
  r.launcher->plan = {nullptr, nullptr, nullptr, std::make_shared<pipeEncoder>(flvHead() + H + K, true)};
  r.launcher->onStart = [&](size_t n) {
    if (n == 7) r.s->close();
  };
  r.pipe->video(r.s, "ffmpeg", 60, 30000);
  strings kinds;
  for (auto& a : r.launcher->starts) kinds.push_back(a[0]);
  // qsv fails, nvenc fails, qsv fails (400 ms), nvenc pictures: nvenc again at once.
  EXPECT_EQ(kinds, (strings{"qsv", "nvenc", "qsv", "nvenc", "nvenc", "qsv", "nvenc"}));
  EXPECT_EQ(clock.sleeps<milliseconds>(), (std::vector<long long>{400, 400, 400}));
}

TEST(DesktopVideo, AnAppStreamWaitsWhileAGameIsCaptured) {
  fakeClock clock;
  rig r(clock);
  r.s->appMatch = "notepad.exe";
  r.apps->game = 77;
  std::jthread loop([&] { r.pipe->video(r.s, "ffmpeg", 10, 18000); });
  ASSERT_TRUE(test::eventually([&] {
    clock.advance(milliseconds(250));
    return r.apps->asked >= 4;
  }));
  EXPECT_TRUE(r.launcher->starts.empty());
  r.launcher->onStart = [&](size_t) { r.s->close(); };
  r.apps->game = 0;
  ASSERT_TRUE(test::eventually([&] {
    clock.advance(milliseconds(250));
    return r.s->done.closed();
  }));
  loop.join();
  ASSERT_EQ(r.launcher->starts.size(), 1u);
  EXPECT_EQ(r.launcher->starts[0], (strings{"qsv", "10", "18000", "window"}));
}

TEST(DesktopVideo, ARunSendsItsPicturesAndStopsItsEncoderOnce) {
  rig r;
  auto e = r.plan(flvHead() + H + K + P + P, true);
  e->err = "  Error opening input: device busy\n";
  auto said = lines([&] { EXPECT_TRUE(r.run("nvenc", 60, 30000)); });
  EXPECT_EQ(r.sent(), (strings{"H", "K", "P", "P"}));
  EXPECT_EQ(r.launcher->starts[0], (strings{"nvenc", "60", "30000", "desktop"}));
  EXPECT_EQ(r.launcher->ffmpeg, "C:\\ffmpeg.exe");
  EXPECT_EQ(said, (strings{"stream: ffmpeg: Error opening input: device busy"}));
  // The session's close finds the run's stop already done.
  r.s->close();
  EXPECT_EQ(e->stops(), 1);

  struct tcase {
    const char* name;
    std::string flv;
  };
  for (const auto& c :
       {tcase{"header only", flvHead() + H}, tcase{"short file head", flvHead().substr(0, 12)}, tcase{"nothing", ""}}) {
    rig q;
    q.plan(c.flv, true);
    EXPECT_FALSE(q.run()) << c.name;
  }

  rig failing;
  auto why = lines([&] { EXPECT_FALSE(failing.run()); });
  EXPECT_EQ(why, (strings{"stream: ffmpeg: exec: no such encoder"}));
}

TEST(DesktopVideo, ClosingTheSessionStopsARunningEncoder) {
  rig r;
  auto e = r.plan(flvHead() + H + K);
  bool picture = false;
  std::jthread run([&] { picture = r.run(); });
  ASSERT_TRUE(e->waitIdle());
  r.s->close();
  run.join();
  EXPECT_TRUE(picture);
  EXPECT_EQ(e->stops(), 1);

  // A session that ended while the encoder started: stopped at once.
  rig late;
  auto e2 = late.plan(flvHead() + H + K, true);
  late.launcher->onStart = [&](size_t) { late.s->close(); };
  EXPECT_FALSE(late.run());
  EXPECT_EQ(e2->stops(), 1);
}

TEST(DesktopVideo, ABacklogIsDroppedAndSendingResumesAtAKeyPictureAfterTheHeader) {
  struct tcase {
    int fps;
    int limit;  // the queue may hold this many; one more is dropped
  };
  for (auto c : {tcase{60, 7}, tcase{30, 3}, tcase{10, 3}, tcase{120, 15}}) {
    SCOPED_TRACE(c.fps);
    // Nothing drains the queue: the picture after H, K and limit - 1 more
    // finds limit + 1 waiting.
    rig r;
    r.plan(flvHead() + H + K + repeat(P, c.limit) + P + K + P, true);
    EXPECT_TRUE(r.run("qsv", c.fps));
    EXPECT_EQ(r.sent(), (strings{"H", "K", "P"}));

    rig full;
    full.plan(flvHead() + H + K + repeat(P, c.limit - 1), true);
    EXPECT_TRUE(full.run("qsv", c.fps));
    EXPECT_EQ(full.sent().size(), size_t(c.limit + 1));
  }
}

TEST(DesktopVideo, AppStreamPicturesAreHeldBackUntilTheDesktopIsNeeded) {
  rig r;
  r.s->appMatch = "notepad.exe";
  auto e = r.plan(flvHead() + H + K + P);
  bool picture = false;
  std::jthread run([&] { picture = r.run("qsv", 10, 18000); });
  ASSERT_TRUE(e->waitIdle());
  EXPECT_EQ(r.s->videoQueued(), 0u);
  EXPECT_EQ(r.launcher->starts[0][3], "window");
  // Now the Mac needs the desktop's picture: it starts at the next key picture.
  r.s->needsDesktopRegion = true;
  e->feed(P + K + P);
  e->end();
  run.join();
  EXPECT_TRUE(picture);
  EXPECT_EQ(r.sent(), (strings{"H", "K", "P"}));

  // Only held-back pictures still count as pictures.
  rig held;
  held.s->appMatch = "notepad.exe";
  held.plan(flvHead() + H + K, true);
  EXPECT_TRUE(held.run());
  EXPECT_EQ(held.s->videoQueued(), 0u);

  // The older Mac draws the desktop itself: nothing is held back.
  rig legacy;
  legacy.s->appMatch = "notepad.exe";
  legacy.s->legacyWindowUI = true;
  legacy.plan(flvHead() + H + K + P, true);
  EXPECT_TRUE(legacy.run());
  EXPECT_EQ(legacy.sent(), (strings{"H", "K", "P"}));
}

// How much fake time passes before the encoder is stopped (or the limit).
milliseconds timeToStop(fakeClock& clock, pipeEncoder& e, milliseconds limit) {
  milliseconds passed{0};
  while (!e.stopped() && passed < limit) {
    clock.advance(milliseconds(10));
    passed += milliseconds(10);
    std::this_thread::sleep_for(milliseconds(3));
  }
  return passed;
}

TEST(DesktopVideo, TheWatcherRestartsAnEncoderThatHeldPicturesBackAndGivesNoKeyPicture) {
  struct tcase {
    const char* name;
    bool legacy;
    std::string afterNeed;  // what the encoder gives once the desktop is needed
    bool stops;
  };
  for (const auto& c : {tcase{"no key picture", false, P + P, true}, tcase{"a key picture came", false, P + K, false},
                        tcase{"older Mac", true, "", false}}) {
    SCOPED_TRACE(c.name);
    fakeClock clock;
    rig r(clock);
    r.s->appMatch = "notepad.exe";
    r.s->legacyWindowUI = c.legacy;
    auto e = r.plan(flvHead() + H + K + P);
    bool picture = false;
    std::jthread run([&] { picture = r.run("qsv", 10, 18000); });
    ASSERT_TRUE(e->waitIdle());
    r.s->needsDesktopRegion = true;
    // Two watch steps, so the watcher has seen the need begin; a slow
    // thread may take more fake time for them.
    milliseconds took{0};
    const int asked = r.apps->asked;
    test::eventually([&] { return r.apps->asked >= asked + 2; },
                     [&] {
                       clock.advance(milliseconds(10));
                       took += milliseconds(10);
                       std::this_thread::sleep_for(milliseconds(3));
                     });
    ASSERT_GE(r.apps->asked, asked + 2);
    if (!c.afterNeed.empty()) {
      e->feed(c.afterNeed);
      ASSERT_TRUE(e->waitIdle(2));
    }
    took += timeToStop(clock, *e, milliseconds(c.stops ? 5000 : 600));
    if (c.stops) {
      EXPECT_TRUE(e->stopped());
      EXPECT_GT(took.count(), 150);
    } else {
      EXPECT_FALSE(e->stopped());
    }
    e->end();
    run.join();
    EXPECT_TRUE(picture);
  }

  // A game window in front stops the encoder.
  fakeClock clock;
  rig g(clock);
  g.s->appMatch = "notepad.exe";
  auto e = g.plan(flvHead() + H + K);
  std::jthread run([&] { g.run("qsv", 10, 18000); });
  ASSERT_TRUE(e->waitIdle());
  g.apps->game = 5;
  timeToStop(clock, *e, milliseconds(5000));
  EXPECT_TRUE(e->stopped());
}

TEST(DesktopVideo, TheSystemHostGivesThePictureOfTheSecureDesktop) {
  rig r;
  r.host->reply = "Winlogon 9";
  r.host->flv = flvHead() + H + K;
  r.host->split = 20;  // part of the stream came with the reply line
  std::vector<std::string> said = lines([&] {
    EXPECT_TRUE(r.run("qsv", 60, 30000));
    EXPECT_TRUE(r.run("qsv", 60, 30000));
  });
  EXPECT_EQ(r.host->commands, (strings{"video qsv 60 30000", "video qsv 60 30000"}));
  EXPECT_TRUE(r.launcher->starts.empty());
  EXPECT_TRUE(r.s->secure);
  EXPECT_TRUE(r.host->lastConn->closed);
  EXPECT_EQ(said, (strings{"stream: now showing the Winlogon desktop"}));

  // Back on the user's desktop with our own ffmpeg: captured here again.
  // (At 120 fps the queue holds all the runs' messages.)
  r.host->reply = "Default 9";
  r.media->ready = true;
  r.plan(flvHead() + H + K, true);
  said = lines([&] { EXPECT_TRUE(r.run("qsv", 120)); });
  EXPECT_FALSE(r.s->secure);
  EXPECT_EQ(r.launcher->starts.size(), 1u);
  EXPECT_TRUE(said.empty());

  // Without our own copy, a current host streams the user's desktop too.
  r.media->ready = false;
  r.host->split = 0;
  said = lines([&] { EXPECT_TRUE(r.run("qsv", 120)); });
  EXPECT_EQ(r.launcher->starts.size(), 1u);
  EXPECT_FALSE(r.s->secure);
  EXPECT_TRUE(said.empty());

  // An older host on the user's desktop is not used.
  r.host->reply = "Default 8";
  r.plan(flvHead() + H + K, true);
  EXPECT_TRUE(r.run("qsv", 120));
  EXPECT_EQ(r.launcher->starts.size(), 2u);
  EXPECT_EQ(r.sent(), (strings{"H", "K", "H", "K", "H", "K", "H", "K", "H", "K"}));
}

TEST(DesktopVideo, AnInstalledHostThatDoesNotAnswerIsLoggedAndCaptureIsLocal) {
  for (std::string token : {std::string(), std::string(64, 'a')}) {
    rig r;
    r.host->token = token;
    r.host->refusal = "system host not answering";
    r.s->secure = true;
    r.plan(flvHead() + H + K, true);
    auto said = lines([&] { EXPECT_TRUE(r.run()); }, "system host");
    EXPECT_FALSE(r.s->secure);
    if (token.empty()) {
      EXPECT_TRUE(said.empty());
    } else {
      EXPECT_EQ(said, (strings{"stream: system host not reachable (system host not answering), capturing here"}));
    }
  }
}

TEST(DesktopVideo, StatisticsEachPeriod) {
  encoderStats st;
  steadyTime t0{std::chrono::hours(1)};
  st.begin(t0);
  // Ten pictures 100 ms apart, lagging 40..49 ms, the queue at most 5; one drop.
  for (int i = 0; i < 10; i++) st.picture(t0 + milliseconds(100 * i), 40 + i, size_t(i % 6), 125000);
  st.dropped();
  EXPECT_EQ(st.after(t0 + milliseconds(5000), std::chrono::seconds(5)), "");
  std::string line = st.after(t0 + milliseconds(5000 + 1), std::chrono::seconds(5));
  EXPECT_EQ(line, "stream: 2 fps, 2.0 Mbps, longest gap 100 ms, encode lag 5/9/9 ms, queue peak 5, dropped 1");
  // A new period: its lags still measured against the smallest seen so far.
  st.picture(t0 + milliseconds(9000), 70, 0, 1000);
  line = st.after(t0 + milliseconds(10002), std::chrono::seconds(5));
  EXPECT_NE(line.find("longest gap 0 ms, encode lag 30/30/30 ms, queue peak 0, dropped 0"), std::string::npos) << line;
  EXPECT_EQ(st.after(t0 + milliseconds(20000), std::chrono::seconds(5)),
            "stream: 0 fps, 0.0 Mbps, longest gap 0 ms, encode lag 0/0/0 ms, queue peak 0, dropped 0");
}

}  // namespace
}  // namespace kv
