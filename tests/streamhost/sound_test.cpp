// Sound for viewers: the sample conversion, the quiet gate, the program's
// root process, and the sound task over a scripted system on a clock whose
// waits pass at once.
#include "streamhost/sound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>

#include "base/log.h"
#include "tests/support/instant_clock.h"
#include "tests/support/log_capture.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

std::string floats(std::initializer_list<float> v) {
  std::string out(v.size() * 4, '\0');
  std::memcpy(out.data(), std::data(v), out.size());
  return out;
}
std::string shorts(std::initializer_list<int16_t> v) {
  std::string out;
  for (int16_t s : v) {
    out += char(uint16_t(s) & 0xFF);
    out += char(uint16_t(s) >> 8);
  }
  return out;
}

TEST(SoundFormat, PacketsBecomeSixteenBitStereo) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct row {
    const char* name;
    mixFormat f;
    std::string in, want;
  } rows[] = {
      {"8 float channels: 0 and 1 kept, clamped, truncated, NaN silent",
       {48000, 8, 32, 32},
       floats({1.5f, -1.5f, 9, 9, 9, 9, 9, 9, 0.5f, nan, 9, 9, 9, 9, 9, 9}),
       shorts({32767, -32767, 16383, 0})},
      {"mono 16-bit: each sample on both sides", {44100, 1, 2, 16}, shorts({7, -300}), shorts({7, 7, -300, -300})},
      {"stereo 16-bit: unchanged", {48000, 2, 4, 16}, shorts({1, 2, 3, 4}), shorts({1, 2, 3, 4})},
      {"a partial frame at the end is left out", {48000, 2, 4, 16}, shorts({1, 2, 3}), shorts({1, 2})},
  };
  for (const auto& r : rows) EXPECT_EQ(stereo16(r.f, r.in), r.want) << r.name;

  for (auto [f, ok] : {std::pair{mixFormat{48000, 2, 8, 32}, true},
                       {mixFormat{48000, 2, 4, 16}, true},
                       {mixFormat{48000, 0, 8, 32}, false},
                       {mixFormat{48000, 2, 0, 32}, false},
                       {mixFormat{48000, 2, 6, 24}, false}}) {
    EXPECT_EQ(mixFormatUsable(f), ok) << f.channels << " " << f.block << " " << f.bits;
  }
  EXPECT_EQ(soundFormatPayload(48000), std::string("\x00\x00\xbb\x80\x02", 5));
  EXPECT_EQ(hrErr("initialize", 5), "initialize (0x00000005)");
  EXPECT_EQ(hrErr("x", 0x8889000Au), "x (0x8889000a)");
}

TEST(SoundFormat, QuietPassesForAQuarterSecondAfterTheLastLoudPacket) {
  audioGate g;
  const std::string quiet100 = shorts(std::initializer_list<int16_t>{}) + std::string(400, '\0');  // 100 frames
  std::string quietWithTwo = quiet100;
  quietWithTwo[0] = 2;  // +-2 still counts as quiet
  std::string loud = quiet100;
  loud[0] = 3;
  // At 800 Hz a quarter second is 200 frames.
  struct step {
    const std::string* p;
    bool pass;
  } steps[] = {{&loud, true},      {&quiet100, true}, {&quietWithTwo, true}, {&quiet100, false},
               {&quiet100, false}, {&loud, true},     {&quiet100, true}};
  int i = 0;
  for (auto s : steps) EXPECT_EQ(g.pass(*s.p, 800), s.pass) << "packet " << i++;
}

bool prefixMatch(std::string_view exe, std::string_view match) { return exe.starts_with(match); }

TEST(SoundFormat, TheProgramsRootProcess) {
  std::vector<soundProcess> procs = {{1, 0, "explorer.exe"}, {10, 1, "code.exe"}, {11, 10, "code.exe"},
                                     {12, 10, "code.exe"},   {20, 1, "code.exe"}, {21, 20, "code.exe"},
                                     {30, 99, "notes.exe"}};
  EXPECT_EQ(processTreeRoot(procs, "code", prefixMatch), 10u);   // the one with most children
  EXPECT_EQ(processTreeRoot(procs, "notes", prefixMatch), 30u);  // parent gone: an empty name
  EXPECT_EQ(processTreeRoot(procs, "paint", prefixMatch), 0u);
  procs.erase(procs.begin() + 2);  // now 10 and 20 have one child each: the first wins
  EXPECT_EQ(processTreeRoot(procs, "code", prefixMatch), 10u);
}

// ---- The sound task.

struct script {
  std::deque<result<std::optional<soundCapture::packet>>> packets;
};

class scriptedCapture final : public soundCapture {
 public:
  scriptedCapture(script s, testing::instantClock& c) : s_(std::move(s)), clock_(c) {}
  result<std::optional<packet>> next() override {
    if (s_.packets.empty()) return std::optional<packet>();
    auto p = std::move(s_.packets.front());
    s_.packets.pop_front();
    return p;
  }
  void waitData(std::chrono::milliseconds d) override {
    clock_.advance(d);
    if (clock_.onSleep) clock_.onSleep();
  }

 private:
  script s_;
  testing::instantClock& clock_;
};

class scriptedSound final : public soundSystem {
 public:
  explicit scriptedSound(testing::instantClock& c) : clock_(c) {}
  bool present() override { return true; }
  result<std::unique_ptr<soundCapture>> wholePC(mixFormat& f) override {
    calls.push_back("whole");
    f = format;
    return take(whole);
  }
  result<std::unique_ptr<soundCapture>> program(uint32_t pid, std::stop_token) override {
    calls.push_back("program " + std::to_string(pid));
    if (!perProgram) return fail(errProcessLoopbackUnsupported);
    return take(programs);
  }
  std::vector<soundProcess> processes() override {
    if (!procs.empty() && procs.size() > 1) {
      auto p = procs.front();
      procs.pop_front();
      return p;
    }
    return procs.empty() ? std::vector<soundProcess>{} : procs.front();
  }

  mixFormat format{48000, 2, 4, 16};
  bool perProgram = true;
  std::deque<result<script>> whole, programs;
  std::deque<std::vector<soundProcess>> procs;  // one per look; the last stays
  std::vector<std::string> calls;

 private:
  result<std::unique_ptr<soundCapture>> take(std::deque<result<script>>& q) {
    if (q.empty()) return fail("no more scripted runs");
    auto r = std::move(q.front());
    q.pop_front();
    if (!r) return fail(r.error());
    return std::unique_ptr<soundCapture>(std::make_unique<scriptedCapture>(std::move(*r), clock_));
  }
  testing::instantClock& clock_;
};

class prefixNeeds final : public soundNeeds {
 public:
  bool ownsAudio(const std::shared_ptr<streamSession>&) override { return true; }
  bool matchesAny(std::string_view exe, std::string_view match) override { return prefixMatch(exe, match); }
};

soundCapture::packet pkt(std::string data) {
  const uint32_t frames = uint32_t(data.size() / 4);
  return {std::move(data), frames};
}

class SoundTask : public ::testing::Test {
 protected:
  std::vector<std::string> logs() const { return caught.lines(); }

  // Runs the task until it has made `runs` capture attempts.
  std::vector<std::string> run(const std::string& match, size_t runs, bool owner = true) {
    std::stop_source stop;
    clock.onSleep = [&] {
      if (sys.calls.size() >= runs) stop.request_stop();
    };
    std::vector<std::string> sent;
    soundOut out{stop.get_token(),
                 [&](char t, std::string p) { sent.push_back(std::string(1, t) + std::to_string(p.size())); },
                 [owner] { return owner; }};
    pcSound(needs, sys, clock).run(out, match);
    return sent;
  }

  testing::instantClock clock;
  scriptedSound sys{clock};
  prefixNeeds needs;
  test::logCapture caught{test::logCapture::startingWith("stream: ")};
};

TEST_F(SoundTask, WholePCSendsTheFormatThenGatedSamplesAndStartsOverAfterAFailure) {
  const std::string loud = shorts({100, -100, 5, 5});  // 2 frames
  script first;
  first.packets.push_back(std::optional(pkt(loud)));
  first.packets.push_back(std::optional(soundCapture::packet{"", 480}));  // flagged silent: nothing
  first.packets.push_back(fail("device lost (0x88890004)"));
  sys.whole.push_back(first);
  sys.whole.push_back(fail("no output device (0x80070490)"));
  sys.whole.push_back(script{});
  EXPECT_EQ(run("", 3), (std::vector<std::string>{"S5", "A8", "S5"}));
  EXPECT_EQ(logs(), (std::vector<std::string>{"stream: audio capturing (48000 Hz, 2 channels, 16 bit)",
                                              "stream: audio: device lost (0x88890004)",
                                              "stream: audio: no output device (0x80070490)",
                                              "stream: audio capturing (48000 Hz, 2 channels, 16 bit)"}));
  auto sleeps = clock.sleeps<std::chrono::milliseconds>();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 2000), 2);  // a retry after each failed run
}

TEST_F(SoundTask, NotTheSoundOwnerSendsOnlyTheFormat) {
  script s;
  s.packets.push_back(std::optional(pkt(shorts({100, 100}))));
  sys.whole.push_back(s);
  EXPECT_EQ(run("*", 1, false), (std::vector<std::string>{"S5"}));
}

TEST_F(SoundTask, FileExplorerHasNoSound) {
  EXPECT_EQ(run("explorer", 1), std::vector<std::string>{});
  EXPECT_EQ(sys.calls, std::vector<std::string>{});
}

TEST_F(SoundTask, AProgramsOwnSoundUntilItRestarts) {
  sys.procs = {{}, {}, {{7, 1, "notes.exe"}}, {{7, 1, "notes.exe"}}, {{8, 1, "notes.exe"}}};
  script s;
  for (int i = 0; i < 40; i++) s.packets.push_back(std::optional(pkt(shorts({50, 50}))));
  sys.programs.push_back(s);
  sys.programs.push_back(script{});
  auto sent = run("notes", 2);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], "S5");
  EXPECT_EQ(sent[1], "A4");
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"program 7", "program 8"}));
  // Not running yet: silent polling every 2 s; then one restart, logged.
  EXPECT_EQ(logs(), (std::vector<std::string>{"stream: audio of notes (pid 7) only", "stream: audio: program restarted",
                                              "stream: audio of notes (pid 8) only"}));
}

TEST_F(SoundTask, WithoutPerProgramCaptureTheWholePCsSoundForTheRestOfTheSession) {
  sys.perProgram = false;
  sys.procs = {{{7, 1, "notes.exe"}}};
  script lost;
  lost.packets.push_back(fail("device lost (0x88890004)"));
  sys.whole.push_back(lost);  // a failed run does not bring per-program capture back
  sys.whole.push_back(script{});
  run("notes", 3);
  EXPECT_EQ(sys.calls, (std::vector<std::string>{"program 7", "whole", "whole"}));
  ASSERT_GE(logs().size(), 2u);
  EXPECT_EQ(logs()[0], "stream: per-program sound not available, sending the whole PC's");
}

}  // namespace
}  // namespace kv
