// A single-window stream end to end on Linux: the window is a rectangle of
// the test's own Xvfb screen, captured by Debian's ffmpeg with x11grab and
// libx264, sent to the fake Mac and decoded again at the window's size; it
// follows a size change without closing, and moves on from an encoder that
// gives no picture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "streamhost/linkcontrol.h"
#include "streamhost/winstream.h"
#include "tests/support/fake_desktop.h"
#include "tests/streamhost/h264_rig.h"
#include "tests/streamhost/stream_rig.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kv {
namespace {

using namespace test;
using std::chrono::seconds;

constexpr uint64_t shownWindow = 4096;

// An X display of the test's own.
class xvfb {
 public:
  bool start(int width, int height) {
    for (int n = 60 + ::getpid() % 300, tries = 0; tries < 40; n++, tries++) {
      if (displayInUse(n)) continue;
      processSpec spec;
      spec.exe = "/usr/bin/Xvfb";
      spec.args = {":" + std::to_string(n),
                   "-screen",
                   "0",
                   std::to_string(width) + "x" + std::to_string(height) + "x24",
                   "-nolisten",
                   "tcp"};
      spec.captureOutput = false;
      auto p = startProcess(spec);
      if (!p) return false;
      std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      if (eventually([&] { return std::filesystem::exists(sock); }, std::chrono::seconds(15))) {
        proc_ = std::move(*p);
        name = ":" + std::to_string(n);
        return true;
      }
    }
    return false;
  }
  std::string name;

 private:
  // A display whose lock names a live server. A server that was killed
  // leaves its lock and socket behind; those are cleared so it can be used.
  static bool displayInUse(int n) {
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    std::ifstream f(lock);
    if (!f) return false;
    long pid = 0;
    f >> pid;
    if (pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) return true;
    std::error_code ec;
    std::filesystem::remove(lock, ec);
    std::filesystem::remove("/tmp/.X11-unix/X" + std::to_string(n), ec);
    return false;
  }

  process proc_;
};

// The pictures after the next "H" (or, given one, after the next picture),
// until n of them came.
struct segment {
  std::string config;
  std::vector<std::string> pictures;
};
result<segment> readSegment(macStream& m, size_t n, std::string config = "") {
  segment s;
  s.config = std::move(config);
  for (;;) {
    auto msg = m.read(seconds(30));
    if (!msg) return fail(msg.error());
    if (msg->type == 'H') {
      s.config = msg->payload;
      s.pictures.clear();
      continue;
    }
    if (msg->type != 'V' || s.config.empty()) continue;
    // Like the Mac's decoder, a segment starts at a key picture: after a
    // dropped backlog the pictures of a kind that heals by intra refresh go
    // on without one.
    if (s.pictures.empty() && (msg->payload.empty() || msg->payload[0] != 1)) continue;
    s.pictures.push_back(std::string(1, 'V') + std::string(4, '\0') + msg->payload);
    if (s.pictures.size() >= n) return s;
  }
}

std::string probe(const segment& s) {
  std::string h264 = parameterSets(s.config);
  for (const auto& v : s.pictures) {
    if (!pictureNALs(v, h264)) return "bad NAL lengths";
  }
  return probeH264(h264);
}

class WindowStreamE2E : public ::testing::Test {
 protected:
  // The encoder command lines, each kind and spec noted as it is asked for.
  class recordedArgs final : public windowEncoderCommand {
   public:
    recordedArgs(WindowStreamE2E& t, std::function<result<std::vector<std::string>>(const windowEncoderSpec&)> f)
        : t_(t), f_(std::move(f)) {}
    result<std::vector<std::string>> args(const windowEncoderSpec& e) override {
      {
        std::lock_guard lk(t_.mu);
        t_.kinds.push_back(e.kind);
        t_.specs.push_back(e);
      }
      return f_(e);
    }

   private:
    WindowStreamE2E& t_;
    std::function<result<std::vector<std::string>>(const windowEncoderSpec&)> f_;
  };

  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/ffmpeg") || !std::filesystem::exists("/usr/bin/Xvfb"))
      GTEST_SKIP() << "no ffmpeg or Xvfb: scripts/deps-debian.sh installs them";
    ASSERT_TRUE(x.start(640, 480));
    ::setenv("DISPLAY", x.name.c_str(), 1);
    desk = std::make_shared<fakeDesktop>();
    desk->setScreen(640, 480);
    desk->putOnTop(shownWindow, fakeWindow{.frame = winRect{40, 60, 360, 300}, .title = "Report"});
    desk->focus(shownWindow);
  }
  void TearDown() override { ::unsetenv("DISPLAY"); }

  void startHost(std::function<result<std::vector<std::string>>(const windowEncoderSpec&)> args = localWindowArgs) {
    windowStreamDeps d;
    d.system = desk;
    d.launcher = processLauncher();
    auto media = std::make_shared<fixedMedia>();
    media->path = "/usr/bin/ffmpeg";
    d.media = media;
    d.command = std::make_shared<recordedArgs>(*this, std::move(args));
    streams = std::make_shared<windowStreams>(std::move(d), windowStreamCommon{control, hints, shared}, systemClock());
    rig = std::make_unique<streamRig>(fastTimings(), nullptr, streams);
    rig->media->path = "/usr/bin/ffmpeg";
  }
  std::unique_ptr<macStream> open(std::string fps = "30", std::string chroma = "420") {
    auto m = rig->open({{"X-TQ-Window", std::to_string(shownWindow)},
                        {"X-TQ-FPS", fps},
                        {"X-TQ-Bitrate", "4000"},
                        {"X-TQ-Chroma", chroma}});
    EXPECT_TRUE(m) << (m ? "" : m.error().msg);
    if (!m) return nullptr;
    EXPECT_EQ((*m)->status(), 200) << (*m)->refusal();
    return std::move(*m);
  }
  std::vector<std::string> startedKinds() {
    std::lock_guard lk(mu);
    return kinds;
  }

  xvfb x;
  std::shared_ptr<fakeDesktop> desk;
  std::shared_ptr<linkControl> control = std::make_shared<linkControl>(false, systemClock(), false);
  std::shared_ptr<windowStreamShared> shared = std::make_shared<windowStreamShared>();
  std::shared_ptr<interactiveHints> hints = std::make_shared<interactiveHints>();
  std::shared_ptr<windowStreams> streams;
  std::unique_ptr<streamRig> rig;
  std::mutex mu;
  std::vector<std::string> kinds;
  std::vector<windowEncoderSpec> specs;
};

TEST_F(WindowStreamE2E, PicturesOfTheWindowAtItsSizeThenAtItsNewSize) {
  startHost();
  auto m = open();
  ASSERT_TRUE(m);
  auto first = readSegment(*m, 20);
  ASSERT_TRUE(first) << first.error().msg;
  EXPECT_EQ(probe(*first), "320,240,20\n");
  EXPECT_TRUE(shared->hasPicture(shownWindow));

  desk->edit(shownWindow, [](auto& f) { f.frame = winRect{40, 60, 440, 360}; });
  // The replacement's configuration and pictures follow on the same connection.
  segment next;
  for (int i = 0; i < 5; i++) {
    auto s = readSegment(*m, 10);
    ASSERT_TRUE(s) << s.error().msg;
    next = *s;
    if (next.config != first->config) break;
  }
  EXPECT_EQ(probe(next), "400,300,10\n");
  EXPECT_EQ(shared->replacementSlot().load(), 0) << "the replacement slot was given back";
  m->close();
  EXPECT_TRUE(rig->idle());
  EXPECT_FALSE(shared->hasPicture(shownWindow)) << "the stream ended";
}

TEST_F(WindowStreamE2E, AnEncoderThatGivesNoPictureMakesWayForTheNext) {
  startHost([](const windowEncoderSpec& e) -> result<std::vector<std::string>> {
    if (e.kind != "nvenc") return localWindowArgs(e);
    // Starts, says what is wrong, and ends without a picture.
    return std::vector<std::string>{"-hide_banner", "-f", "lavfi", "-i", "nosuchsource", "-f", "flv", "pipe:1"};
  });
  auto m = open();
  ASSERT_TRUE(m);
  auto s = readSegment(*m, 5);
  ASSERT_TRUE(s) << s.error().msg;
  EXPECT_EQ(probe(*s), "320,240,5\n");
  auto k = startedKinds();
  ASSERT_GE(k.size(), 2u);
  EXPECT_EQ(k[0], "nvenc");
  EXPECT_EQ(k[1], "qsv") << "the next of the plan";
  m->close();
  EXPECT_TRUE(rig->idle());
}

TEST_F(WindowStreamE2E, ADialogWhoseEncodersAllFailGivesUpForFiveSeconds) {
  desk->edit(shownWindow, [](auto& f) { f.cls = "#32770"; });
  startHost([](const windowEncoderSpec&) -> result<std::vector<std::string>> {
    return std::vector<std::string>{"-hide_banner", "-f", "lavfi", "-i", "nosuchsource", "-f", "flv", "pipe:1"};
  });
  auto m = open();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->waitClosed(seconds(60)));
  EXPECT_EQ(startedKinds(), (std::vector<std::string>{"x264", "nvenc", "qsv", "nvenc-copy"}))
      << "x264 first for a dialog";
  ASSERT_TRUE(shared->gaveUpAt(shownWindow));
  // The Mac sees the close before the host has let go of the window.
  ASSERT_TRUE(eventually([&] { return !rig->host->view().windowStreamed(shownWindow); }, seconds(30)));
  // Asked again at once: only the 200 line, and no encoder.
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->waitClosed(seconds(10)));
  EXPECT_EQ(startedKinds().size(), 4u);
  again->close();
  m->close();
  EXPECT_TRUE(rig->idle());
}

TEST_F(WindowStreamE2E, FullChromaThatGivesNoPictureIsRetriedAtOnceWithoutIt) {
  startHost([](const windowEncoderSpec& e) -> result<std::vector<std::string>> {
    if (!e.fullChroma) return localWindowArgs(e);
    return std::vector<std::string>{"-hide_banner", "-f", "lavfi", "-i", "nosuchsource", "-f", "flv", "pipe:1"};
  });
  auto m = open("60", "444");
  ASSERT_TRUE(m);
  ASSERT_TRUE(readSegment(*m, 3));
  std::lock_guard lk(mu);
  ASSERT_GE(specs.size(), 2u);
  EXPECT_EQ(specs[0].kind, "nvenc");
  EXPECT_TRUE(specs[0].fullChroma);
  EXPECT_EQ(specs[1].kind, "nvenc") << "the same choice";
  EXPECT_FALSE(specs[1].fullChroma);
  EXPECT_EQ(specs[1].rate, 60);
}

TEST_F(WindowStreamE2E, TheSoftwareEncoderNeverRunsAboveThirty) {
  desk->edit(shownWindow, [](auto& f) { f.cls = "#32770"; });  // a dialog tries x264 first
  startHost();
  auto m = open("120");
  ASSERT_TRUE(m);
  // A dialog's encoder has 2 s for its first picture, which a loaded machine
  // can miss; what the first one was started with is what counts here.
  ASSERT_TRUE(eventually([&] { return !startedKinds().empty(); }, seconds(30)));
  std::lock_guard lk(mu);
  ASSERT_GE(specs.size(), 1u);
  EXPECT_EQ(specs[0].kind, "x264");
  EXPECT_EQ(specs[0].rate, 30);
}

TEST_F(WindowStreamE2E, TheAgentsStopEndsAWindowStream) {
  startHost();
  auto m = open();
  ASSERT_TRUE(m);
  ASSERT_TRUE(readSegment(*m, 3));
  rig->host->stop();
  EXPECT_TRUE(m->waitClosed(seconds(30)));
  EXPECT_TRUE(rig->idle());
}

TEST_F(WindowStreamE2E, AnOversizedMessageFromTheMacEndsTheReportsNotTheStream) {
  startHost();
  auto m = open();
  ASSERT_TRUE(m);
  auto first = readSegment(*m, 3);
  ASSERT_TRUE(first) << first.error().msg;
  ASSERT_TRUE(m->send('Q', std::string("\x00\x10\x00\x00\x0f\xa0", 6)));
  ASSERT_TRUE(m->sendRaw(std::string("Q\x00\x01\x00\x01", 5)));  // 65537 bytes announced
  auto more = readSegment(*m, 10, first->config);
  ASSERT_TRUE(more) << more.error().msg;
  m->close();
  EXPECT_TRUE(rig->idle());
}

}  // namespace
}  // namespace kv
