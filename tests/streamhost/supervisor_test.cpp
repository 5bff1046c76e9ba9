// The window encoder's supervisor as a fake-time simulation: each step is
// one 32 ms tick over a scripted window, encoder starts and key pictures.
#include "streamhost/supervisor.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const steadyTime t0 = steadyTime{} + std::chrono::hours(10);
constexpr milliseconds tick{32};

// An encoder process that gives nothing and counts its stops.
class quietEncoder final : public launchedEncoder {
 public:
  result<size_t> read(void*, size_t) override { return fail("EOF"); }
  std::string errorHead() const override { return ""; }
  void stop() override { stops++; }
  int pid() const override { return 0; }
  std::atomic<int> stops{0};
};

struct started {
  encoderChoice choice;
  captureRect rect;
  int rate;
  bool region, chroma;
};

std::shared_ptr<windowEncoder> encoderOf(const encoderChoice& c, captureRect r, int rate, int budget,
                                         bool region = false) {
  auto e = std::make_shared<windowEncoder>(std::make_shared<quietEncoder>(), 0x42);
  e->choice = c;
  e->kind = c.Kind;
  e->rect = r;
  e->rate = rate;
  e->budget = budget;
  e->desktop = region;
  return e;
}

class simEnv final : public supervisorEnv {
 public:
  explicit simEnv(windowStreamState& st) : st_(st) {}
  steadyTime now() override { return t; }
  uint64_t gameCaptureTarget() override { return gameTarget; }
  std::optional<captureRect> frame() override { return fr; }
  bool iconic() override { return minimised; }
  bool canCaptureRegion(const captureRect&) override { return regionOK; }
  int currentRate() override {
    if (active) st_.lastActive = t;
    return rate;
  }
  int budgetFor(int) override { return budget; }
  int64_t commitFreeMB() override { return commitMB; }
  bool pointerOver() override { return pointer; }
  steadyTime lastInput() override { return input; }
  steadyTime lastFrame() override { return frameAt; }
  int64_t frames() override { return frameCount; }
  void notePicture() override { pictures++; }
  std::shared_ptr<windowEncoder> startEncoder(const encoderChoice& c, const captureRect& r, int rt, bool region, bool,
                                              bool chroma) override {
    starts.push_back({c, r, rt, region, chroma});
    if (failStarts) return nullptr;
    auto e = encoderOf(c, r, rt, budget, region);
    replacements.push_back(e);
    return e;
  }
  void watchKeyframe(std::shared_ptr<windowEncoder>, std::function<void(result<void>)> done) override {
    keyframe = std::move(done);
  }

  steadyTime t = t0;
  uint64_t gameTarget = 0;
  std::optional<captureRect> fr = captureRect{0, 0, 400, 300};
  bool minimised = false, regionOK = false, active = true, pointer = false, failStarts = false;
  int rate = 60, budget = 60000;
  int64_t commitMB = 8000, frameCount = 10;
  steadyTime input{}, frameAt = t0;
  int pictures = 0;
  std::vector<started> starts;
  std::vector<std::shared_ptr<windowEncoder>> replacements;
  std::function<void(result<void>)> keyframe;

 private:
  windowStreamState& st_;
};

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    st.window = 0x42;
    st.fps = 60;
    st.choices = {{"nvenc", 0}, {"x264", 0}};
    st.current = 0;
    st.hardwareIndex = 0;
    st.preferredHardwareIndex = 0;
    st.lastActive = t0;
  }
  std::unique_ptr<windowSupervisor> begin(bool picture = true, bool region = false) {
    running = encoderOf(st.currentChoice(), *env.fr, env.rate, env.budget, region);
    running->picture = picture;
    return std::make_unique<windowSupervisor>(st, env, running, *env.fr, region, busy);
  }
  // Steps until the supervisor ends or n ticks passed; the ticks stepped.
  int run(windowSupervisor& s, int n) {
    for (int i = 1; i <= n; i++) {
      env.t += tick;
      if (!s.step()) return i;
    }
    return -1;
  }

  windowStreamState st;
  simEnv env{st};
  std::atomic<int32_t> busy{0};
  std::shared_ptr<windowEncoder> running;
};

TEST(BudgetMoved, MoreThanThirtyPercent) {
  EXPECT_FALSE(budgetMoved(10000, 10000));
  EXPECT_FALSE(budgetMoved(10000, 7800));
  EXPECT_TRUE(budgetMoved(10000, 7600));
  EXPECT_TRUE(budgetMoved(7600, 10000));
}

TEST(CaptureStalled, OnlyWhenInputCameAfterTheLastPicture) {
  const steadyTime zero{};
  const auto frame = t0, input = t0 + milliseconds(300);
  struct row {
    steadyTime now, frame, input, restart;
    milliseconds interval;
    bool want;
    const char* why;
  } rows[] = {
      {t0 + seconds(3), frame, input, zero, milliseconds(3000), true, "stalled"},
      {t0 + seconds(3), zero, input, zero, milliseconds(3000), false, "no picture yet"},
      {t0 + seconds(3), frame, zero, zero, milliseconds(3000), false, "no input known"},
      {t0 + seconds(3), frame, t0 + milliseconds(200), zero, milliseconds(3000), false, "input with the picture"},
      {t0 + milliseconds(1700), frame, input, zero, milliseconds(1000), false, "input under 1.5 s ago"},
      {t0 + milliseconds(2999), frame, input, zero, milliseconds(3000), false, "under the interval"},
      {t0 + seconds(3), frame, input, t0 + seconds(1), milliseconds(3000), false, "restarted too lately"},
      {t0 + seconds(4), frame, input, t0 + seconds(1), milliseconds(3000), true, "restarted an interval ago"},
  };
  for (const auto& r : rows) EXPECT_EQ(captureStalled(r.now, r.frame, r.input, r.restart, r.interval), r.want) << r.why;
}

TEST(WindowIdleNow, LeftAloneOrPointerAwayAfterTheWait) {
  idleFacts still{.idle = seconds(15), .sinceStart = seconds(16), .sinceFrame = seconds(16), .frames = 40};
  EXPECT_TRUE(windowIdleNow(still));
  auto over = still;
  over.pointerOver = true;
  EXPECT_FALSE(windowIdleNow(over));
  auto recent = still;
  recent.idle = seconds(14);
  EXPECT_FALSE(windowIdleNow(recent));
  idleFacts away{.pointerAway = true,
                 .idle = seconds(20),
                 .sinceStart = milliseconds(2100),
                 .sinceFrame = milliseconds(10),
                 .frames = 2};
  EXPECT_TRUE(windowIdleNow(away));
  away.frames = 4;
  EXPECT_FALSE(windowIdleNow(away));
}

TEST_F(Supervisor, AResizeIsReplacedAfterTwoStableTicksAndHandedOverAtItsKeyPicture) {
  auto s = begin();
  EXPECT_EQ(run(*s, 10), -1) << "nothing changed";
  EXPECT_TRUE(env.starts.empty());
  env.fr = captureRect{0, 0, 500, 300};  // the drag's first step
  EXPECT_TRUE(s->step());
  env.t += tick;
  EXPECT_TRUE(s->step());
  EXPECT_TRUE(env.starts.empty()) << "one stable tick";
  env.t += tick;
  EXPECT_TRUE(s->step());
  ASSERT_EQ(env.starts.size(), 1u) << "two stable ticks";
  EXPECT_EQ(env.starts[0].rect, (captureRect{0, 0, 500, 300}));
  EXPECT_EQ(env.starts[0].choice, (encoderChoice{"nvenc", 0}));
  EXPECT_EQ(busy.load(), 1);
  EXPECT_EQ(run(*s, 20), -1) << "the old picture flows until the key picture";
  ASSERT_TRUE(env.keyframe);
  env.keyframe({});
  EXPECT_EQ(run(*s, 1), 1);
  EXPECT_EQ(st.handover, env.replacements[0]);
  EXPECT_TRUE(st.restart);
  EXPECT_FALSE(st.upgraded);
  s->finish();
  EXPECT_EQ(busy.load(), 0);
}

TEST_F(Supervisor, ABudgetMoveOfMoreThanThirtyPercentWantsAReplacement) {
  env.budget = 10000;
  auto s = begin();
  env.budget = 7800;
  EXPECT_EQ(run(*s, 5), -1);
  EXPECT_TRUE(env.starts.empty());
  env.budget = 7600;
  EXPECT_EQ(run(*s, 1), -1);
  EXPECT_EQ(env.starts.size(), 1u);
}

TEST_F(Supervisor, AFailedSoftChangeKeepsTheRunningEncoderAndBacksOff) {
  env.rate = 30;  // the running one has 30: a rate change is soft
  auto s = begin();
  env.rate = 24;
  env.failStarts = true;
  std::vector<long long> retries;
  for (int i = 0; i < 6000 && retries.size() < 6; i++) {
    size_t before = env.starts.size();
    ASSERT_EQ(run(*s, 1), -1);
    if (env.starts.size() > before) retries.push_back(std::chrono::duration_cast<milliseconds>(env.t - t0).count());
  }
  ASSERT_EQ(retries.size(), 6u);
  std::vector<long long> gaps;
  for (size_t i = 1; i < retries.size(); i++) gaps.push_back((retries[i] - retries[i - 1] + 16) / 1000);
  EXPECT_EQ(gaps, (std::vector<long long>{2, 4, 8, 16, 32}));
  EXPECT_EQ(busy.load(), 0);
}

TEST_F(Supervisor, ATestWithoutAKeyPictureInTimeRestartsAHardChange) {
  auto s = begin();
  env.regionOK = true;  // a change of capture mode is no soft change
  s = std::make_unique<windowSupervisor>(st, env, running, *env.fr, true, busy);
  EXPECT_EQ(run(*s, 1), -1);
  ASSERT_EQ(env.starts.size(), 1u);
  EXPECT_TRUE(env.starts[0].region);
  int ticks = run(*s, 100);
  EXPECT_EQ(ticks, 63) << "the first tick at 2 s or later";
  EXPECT_TRUE(st.restart);
  EXPECT_FALSE(st.handover);
  s->finish();
  EXPECT_EQ(busy.load(), 0);
}

TEST_F(Supervisor, AFailedHardwareUpgradeHoldsFourSecondsAndMovesOn) {
  st.choices = {{"x264", 0}, {"qsv-ll", 1}, {"nvenc", 2}};
  st.current = 0;
  st.hardwareIndex = 1;
  st.preferredHardwareIndex = 1;
  env.rate = 30;
  auto s = begin();
  EXPECT_EQ(run(*s, 1), -1);
  ASSERT_EQ(env.starts.size(), 1u);
  EXPECT_EQ(env.starts[0].choice, (encoderChoice{"qsv-ll", 1}));
  EXPECT_EQ(env.starts[0].rate, 60) << "an upgrade asks for the asked rate";
  env.keyframe(fail("EOF"));
  EXPECT_EQ(run(*s, 1), -1) << "the running one goes on";
  EXPECT_EQ(busy.load(), 0);
  EXPECT_EQ(st.hardwareIndex, 2);
  EXPECT_EQ(st.x264Hold, env.t + seconds(4));
  EXPECT_EQ(run(*s, 124), -1);
  EXPECT_EQ(env.starts.size(), 1u) << "held";
  EXPECT_EQ(run(*s, 2), -1);
  ASSERT_EQ(env.starts.size(), 2u);
  EXPECT_EQ(env.starts[1].choice, (encoderChoice{"nvenc", 2}));
  env.keyframe({});
  EXPECT_EQ(run(*s, 1), 1);
  EXPECT_TRUE(st.upgraded);
}

TEST_F(Supervisor, NoPictureWithinTheLimitEndsWithoutRestart) {
  for (bool dialog : {false, true}) {
    st.cls.dialog = dialog;
    st.noPictureLimit = dialog ? milliseconds(2000) : milliseconds(4000);
    st.restart = false;
    auto s = begin(false);
    EXPECT_EQ(run(*s, 1000), dialog ? 63 : 126);
    EXPECT_FALSE(st.restart);
  }
}

TEST_F(Supervisor, AWindowLeftAloneIsStoppedAsIdle) {
  env.active = false;
  env.frameAt = t0;
  auto s = begin();
  int ticks = run(*s, 1000);
  EXPECT_EQ(ticks, 469) << "15 s without activity and without a new picture";
  EXPECT_TRUE(st.idleStopped);
  EXPECT_TRUE(st.restart);
}

TEST_F(Supervisor, StallsAfterInputRestartAtWideningIntervals) {
  std::vector<long long> detections;
  for (int i = 0; i < 8; i++) {
    st.restart = false;
    steadyTime start = env.t;
    env.frameAt = start;  // the loop sets it at each encoder start
    env.frameCount = 0;
    env.input = start + milliseconds(300);
    auto s = begin();
    ASSERT_GT(run(*s, 4000), 0);
    ASSERT_TRUE(st.restart);
    detections.push_back(std::chrono::duration_cast<seconds>(env.t - start).count());
  }
  EXPECT_EQ(detections, (std::vector<long long>{3, 3, 6, 12, 24, 48, 60, 60}));
  // Four pictures after a restart bring the interval back.
  env.frameCount = 4;
  auto s = begin();
  env.t += tick;
  s->step();
  EXPECT_FALSE(st.stallRestarted);
  EXPECT_EQ(st.stallInterval, milliseconds(3000));
}

TEST_F(Supervisor, TheReplacementSlotIsGivenBackOnEveryWayOut) {
  auto wantChange = [&] { env.budget = env.budget == 60000 ? 20000 : 60000; };
  // Forwarding ends during a test.
  {
    auto s = begin();
    wantChange();
    run(*s, 1);
    ASSERT_EQ(busy.load(), 1);
    s->finish();
    EXPECT_EQ(busy.load(), 0);
    EXPECT_GT(env.replacements.back()->rate, 0);
  }
  // The session ends during a test.
  {
    auto s = begin();
    wantChange();
    run(*s, 1);
    ASSERT_EQ(busy.load(), 1);
    s->sessionDone();
    s.reset();  // the supervisor's end
    EXPECT_EQ(busy.load(), 0);
  }
  // The window goes during a test.
  {
    auto s = begin();
    wantChange();
    run(*s, 1);
    env.fr.reset();
    EXPECT_EQ(run(*s, 1), 1);
    s->finish();
    EXPECT_EQ(busy.load(), 0);
    env.fr = captureRect{0, 0, 400, 300};
  }
  // The replacement does not start.
  {
    auto s = begin();
    wantChange();
    env.failStarts = true;
    run(*s, 1);
    EXPECT_EQ(busy.load(), 0);
    env.failStarts = false;
  }
}

TEST_F(Supervisor, TwoStreamsTestOneAtATime) {
  windowStreamState st2;
  st2.window = 0x43;
  st2.fps = 60;
  st2.choices = st.choices;
  st2.lastActive = t0;
  simEnv env2(st2);
  auto s1 = begin();
  auto r2 = encoderOf(st2.choices[0], *env2.fr, 60, 60000);
  r2->picture = true;
  windowSupervisor s2(st2, env2, r2, *env2.fr, false, busy);
  env.budget = env2.budget = 20000;
  env.t += tick, env2.t += tick;
  s1->step();
  s2.step();
  EXPECT_EQ(env.starts.size(), 1u);
  EXPECT_EQ(env2.starts.size(), 0u) << "the slot is taken";
  env2.t += tick;
  s2.step();
  EXPECT_EQ(env2.starts.size(), 0u);
  env.keyframe({});
  env.t += tick;
  EXPECT_FALSE(s1->step());
  s1->finish();
  env2.t += tick;
  s2.step();
  EXPECT_EQ(env2.starts.size(), 1u) << "free again";
}

TEST_F(Supervisor, AnotherGameWindowCapturedStopsAndRestarts) {
  auto s = begin();
  env.gameTarget = 0x99;
  EXPECT_EQ(run(*s, 1), 1);
  EXPECT_TRUE(st.restart);
}

}  // namespace
}  // namespace kv
