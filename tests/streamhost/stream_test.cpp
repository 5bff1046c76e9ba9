#include <gtest/gtest.h>

#include "core/app.h"
#include "streamhost/framing.h"
#include "streamhost/stream.h"
#include "tests/streamhost/stream_rig.h"
#include "tests/support/app_access.h"

namespace kv {
namespace {

using test::eventually;
using test::inputRecorder;
using test::macStream;
using test::streamRig;
using hdrs = std::vector<std::pair<std::string, std::string>>;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

TEST(StreamRequest, RefusalsCarryTheirStatusAndTextAndUndoEveryCount) {
  streamRig r;
  // Seconds from the agent's now, read when the request goes (fake time
  // moves on between cases).
  auto at = [&](long long off) { return "@" + std::to_string(off); };
  struct tcase {
    const char* name;
    hdrs headers;
    std::optional<std::string> ts, sig;
    std::function<void()> setup;
    int status;
    std::string text;
  };
  std::vector<tcase> cases = {
      {"600 s old passes", {}, at(-600), {}, {}, 200, ""},
      {"600 s ahead passes", {}, at(600), {}, {}, 200, ""},
      {"601 s old", {}, at(-601), {}, {}, 401, "unauthorized"},
      {"601 s ahead", {}, at(601), {}, {}, 401, "unauthorized"},
      {"time not a number", {}, "soon", {}, {}, 401, "unauthorized"},
      {"extreme time", {}, "-9223372036854775808", {}, {}, 401, "unauthorized"},
      {"wrong signature", {}, {}, std::string(64, 'a'), {}, 401, "unauthorized"},
      {"short signature", {}, {}, "ab", {}, 401, "unauthorized"},
      {"game mode", {}, {}, {}, [&] { r.apps->paused = true; }, 503, "Kelvara is paused while a game is running"},
      {"sign-in screen, app",
       {{"X-TQ-App", "notepad.exe"}},
       {},
       {},
       [&] { r.sys->signIn = true; },
       503,
       "Sign in to Windows first"},
      {"sign-in screen, window",
       {{"X-TQ-Window", "42"}},
       {},
       {},
       [&] { r.sys->signIn = true; },
       503,
       "Sign in to Windows first"},
      {"sign-in screen, desktop", {}, {}, {}, [&] { r.sys->signIn = true; }, 200, ""},
      {"no ffmpeg", {}, {}, {}, [&] { r.media->path = ""; }, 503, "ffmpeg not found"},
      {"not paired",
       {},
       {},
       {},
       [&] {
         std::lock_guard lk(inside(r.agent->app()).mu);
         inside(r.agent->app()).cfg.peer.reset();
       },
       401,
       "unauthorized"},
  };
  for (auto& c : cases) {
    Config saved;
    {
      std::lock_guard lk(inside(r.agent->app()).mu);
      saved = inside(r.agent->app()).cfg;
    }
    if (c.setup) c.setup();
    macStream::request req;
    req.ts = c.ts;
    if (c.ts && c.ts->starts_with("@")) req.ts = std::to_string(r.clock.unixSeconds() + std::stoll(c.ts->substr(1)));
    req.sig = c.sig;
    auto s = r.open(c.headers, req);
    ASSERT_TRUE(s) << c.name << ": " << s.error().msg;
    EXPECT_EQ((*s)->status(), c.status) << c.name;
    EXPECT_EQ((*s)->refusal(), c.text) << c.name;
    s->reset();
    EXPECT_TRUE(r.idle()) << c.name;
    r.apps->paused = false;
    r.sys->signIn = false;
    r.media->path = "ffmpeg.exe";
    std::lock_guard lk(inside(r.agent->app()).mu);
    inside(r.agent->app()).cfg = saved;
  }
}

TEST(StreamRequest, HeaderValuesAreClampedAndCappedPerKind) {
  streamRig r;
  struct tcase {
    const char* name;
    hdrs headers;
    int fps, kbps;
  };
  const std::string tray = "__windows_tray__", notices = "__windows_notices__";
  std::vector<tcase> cases = {
      {"defaults", {}, 60, 30000},
      {"fps below", {{"X-TQ-FPS", "5"}}, 15, 30000},
      {"fps above", {{"X-TQ-FPS", "240"}}, 120, 30000},
      {"fps not a number", {{"X-TQ-FPS", "fast"}}, 60, 30000},
      {"bit rate below", {{"X-TQ-Bitrate", "500"}}, 60, 1000},
      {"bit rate above", {{"X-TQ-Bitrate", "999999"}}, 60, 250000},
      {"bit rate not a number", {{"X-TQ-Bitrate", "lots"}}, 60, 30000},
      {"automatic bit rate, desktop", {{"X-TQ-Bitrate", "0"}}, 60, 12345},
      {"automatic bit rate, app", {{"X-TQ-Bitrate", "0"}, {"X-TQ-App", "Notepad.exe "}}, 10, 18000},
      {"tray", {{"X-TQ-FPS", "60"}, {"X-TQ-Bitrate", "60000"}, {"X-TQ-App", tray}}, 30, 35000},
      {"notifications, automatic", {{"X-TQ-Bitrate", "0"}, {"X-TQ-App", notices}}, 30, 35000},
      {"app stream", {{"X-TQ-FPS", "60"}, {"X-TQ-Bitrate", "60000"}, {"X-TQ-App", "notepad.exe"}}, 10, 18000},
      {"app match with a slash is the desktop", {{"X-TQ-App", "a/b.exe"}}, 60, 30000},
  };
  for (auto& c : cases) {
    size_t before = r.video->starts().size();
    auto s = r.openLive(c.headers);
    ASSERT_TRUE(s) << c.name;
    auto starts = r.video->starts();
    ASSERT_EQ(starts.size(), before + 1) << c.name;
    EXPECT_EQ(starts.back(), std::make_pair(c.fps, c.kbps)) << c.name;
    s.reset();
    ASSERT_TRUE(r.idle()) << c.name;
  }
  EXPECT_GE(r.link->marked, static_cast<int>(cases.size()));
}

TEST(StreamRequest, WantedDisplaySizeAndScaleAreClamped) {
  streamRig r;
  struct tcase {
    hdrs headers;
    displayParams want;
  };
  for (auto& c : std::vector<tcase>{
           {{{"X-TQ-W", "10000"}, {"X-TQ-H", "5000"}, {"X-TQ-Scale", "50"}, {"X-TQ-FPS", "30"}}, {7680, 4320, 30, 0}},
           {{{"X-TQ-W", "1920"}, {"X-TQ-H", "1080"}, {"X-TQ-Scale", "150"}}, {1920, 1080, 60, 150}},
           {{{"X-TQ-W", "1512"}, {"X-TQ-H", "982"}, {"X-TQ-Scale", "400"}}, {1512, 982, 60, 300}},
       }) {
    r.log.clear();
    auto s = r.openLive(c.headers);
    EXPECT_EQ(r.host->streamDisplay(), c.want);
    // The display code reads the wanted scale from the sessions' view.
    EXPECT_EQ(r.host->view().streamDisplay(), c.want);
    // The PC-screen setting is off: the desktop moves to the virtual display.
    EXPECT_EQ(r.log.count("virtual " + std::to_string(c.want.width) + "x" + std::to_string(c.want.height) + "@" +
                          std::to_string(c.want.rate)),
              1u);
    s.reset();
    ASSERT_TRUE(r.idle());
  }
}

TEST(StreamRequest, OneWindowAtATimeAndWindowStreamsAreNotRegistered) {
  streamRig r;
  auto first =
      r.open({{"X-TQ-Window", "777"}, {"X-TQ-App", "notepad.exe"}, {"X-TQ-Bitrate", "0"}, {"X-TQ-Chroma", "444"}});
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)->status(), 200);
  ASSERT_TRUE(r.host->view().windowStreamed(777));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(r.windows->mu);
    return r.windows->last.hwnd == 777;
  }));
  EXPECT_EQ(r.host->view().open().sessions, 0u);
  {
    std::lock_guard lk(r.windows->mu);
    EXPECT_EQ(r.windows->last.kbps, 60000);
    EXPECT_TRUE(r.windows->last.chroma);
  }
  auto second = r.open({{"X-TQ-Window", "777"}});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->status(), 409);
  EXPECT_EQ((*second)->refusal(), "This window is already being streamed");
  auto other = r.open({{"X-TQ-Window", "778"}});
  EXPECT_EQ((*other)->status(), 200);
  (*first)->close();
  (*other)->close();
  ASSERT_TRUE(r.idle());
  auto again = r.open({{"X-TQ-Window", "777"}});
  EXPECT_EQ((*again)->status(), 200);
}

TEST(StreamSessions, NewerSessionsReplaceOlderOnesOverTheWire) {
  streamRig r;
  auto desk = r.openLive();
  auto app = r.openLive({{"X-TQ-App", "notepad.exe"}});
  EXPECT_TRUE(desk->waitClosed()) << "an app stream closes the whole desktop";
  auto tray = r.openLive({{"X-TQ-App", "__windows_tray__"}});
  EXPECT_EQ(r.host->view().open().sessions, 2u) << "the tray leaves the app stream";
  EXPECT_EQ(r.host->view().windowModeSessions(), 1) << "pseudo-apps are not window mode";
  EXPECT_TRUE(r.host->shownOnMac("notepad.exe"));
  EXPECT_FALSE(r.host->shownOnMac("paint.exe"));
  EXPECT_EQ(r.log.count("hideTaskbar"), 1u);
  auto desk2 = r.openLive();
  EXPECT_TRUE(app->waitClosed());
  EXPECT_TRUE(tray->waitClosed());
  desk2.reset();
  ASSERT_TRUE(r.idle());
  EXPECT_EQ(r.log.count("restoreTaskbar"), 1u);
  EXPECT_FALSE(r.host->shownOnMac("notepad.exe"));
}

TEST(StreamSessions, TheSecondAppStreamWaitsForTheDesktopEncoder) {
  streamRig r;
  auto a = r.openLive({{"X-TQ-App", "notepad.exe"}});
  auto b = r.open({{"X-TQ-App", "paint.exe"}});
  ASSERT_EQ((*b)->status(), 200);
  // Both counted as window-mode streams, not only registered: the count
  // goes up a little after the session is added.
  ASSERT_TRUE(eventually([&] { return r.host->view().windowModeSessions() == 2; }));
  r.clock.advance(std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(r.video->starts().size(), 1u);
  a->close();
  ASSERT_TRUE(eventually([&] {
    r.clock.advance(std::chrono::milliseconds(50));
    return r.video->starts().size() == 2;
  }));
  EXPECT_EQ(r.log.count("restoreTaskbar"), 0u) << "one app stream still runs";
}

TEST(StreamConnection, BytesSentRightAfterTheHeadersReachTheReader) {
  streamRig r;
  macStream::request req;
  std::string ping = "pipelined";
  req.pipelined = frame('P', ping);
  auto s = r.open({}, req);
  ASSERT_TRUE(s);
  ASSERT_EQ((*s)->status(), 200);
  auto echo = (*s)->readType('P');
  ASSERT_TRUE(echo) << echo.error().msg;
  EXPECT_EQ(echo->payload, ping);
}

TEST(StreamConnection, PingsAreEchoedExceptTheCodesTheReaderActsOn) {
  streamRig r;
  auto s = r.openLive({{"X-TQ-App", "notepad.exe"}});
  ASSERT_TRUE(s->ping(3));
  ASSERT_TRUE(s->ping(1));
  ASSERT_TRUE(eventually([&] { return r.host->view().focusedViewer() != nullptr; }));
  ASSERT_TRUE(s->ping(4));
  ASSERT_TRUE(eventually([&] { return r.host->macScreensAsleep(); }));
  ASSERT_TRUE(s->ping(2));
  ASSERT_TRUE(s->send('P', std::string(8, '\x07')));
  ASSERT_TRUE(s->send('P', bytes({9})));
  ASSERT_TRUE(s->send('P', ""));
  for (std::string want : {std::string(8, '\x07'), bytes({9}), std::string()}) {
    auto m = s->readType('P');
    ASSERT_TRUE(m) << m.error().msg;
    EXPECT_EQ(m->payload, want);
  }
  EXPECT_FALSE(r.host->view().focusedViewer());
  ASSERT_TRUE(s->ping(5));
  ASSERT_TRUE(eventually([&] { return !r.host->macScreensAsleep(); }));
}

TEST(StreamConnection, A4096BytePayloadIsReadAndA4097ByteOneEndsTheSession) {
  streamRig r;
  auto s = r.openLive();
  std::string big(4096, 'x');
  ASSERT_TRUE(s->send('P', big));
  auto m = s->readType('P');
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, big);
  ASSERT_TRUE(s->sendRaw(std::string("P\0\0\x10\x01", 5)));
  EXPECT_TRUE(s->waitClosed());
  EXPECT_TRUE(r.idle());
}

TEST(StreamConnection, InputMessagesAreDecodedAndInjected) {
  streamRig r;
  auto s = r.openLive();
  ASSERT_TRUE(s->button(0, true));
  ASSERT_TRUE(s->buttonAt(1, false, 32768, 0));
  ASSERT_TRUE(s->move(65535, 65535));
  ASSERT_TRUE(s->wheel(120, -120));
  ASSERT_TRUE(s->key(0x3A, true));
  ASSERT_TRUE(s->key(0x34, true));  // no PC key: dropped
  ASSERT_TRUE(s->scan(0x1E, false, true));
  ASSERT_TRUE(s->send('R', macStream::be16(5) + macStream::be16(5)));  // not a game: dropped
  ASSERT_TRUE(s->windowOp(R"({"op":"front"})"));
  using ev = inputRecorder::event;
  std::vector<ev> want = {inputRecorder::mouseEv(0, 0, 0, 0x0002),    inputRecorder::cursorEv(960, 0),
                          inputRecorder::mouseEv(0, 0, 0, 0x0010),    inputRecorder::cursorEv(1919, 1079),
                          inputRecorder::mouseEv(0, 0, -120, 0x0800), inputRecorder::mouseEv(0, 0, 120, 0x1000),
                          inputRecorder::keyEv(0x38, 0x0009),         inputRecorder::keyEv(0x1E, 0x0008)};
  EXPECT_EQ(r.rec->waitEvents(want.size()), want);
  EXPECT_TRUE(eventually([&] { return r.log.count(R"(op {"op":"front"})") == 1; }));
}

TEST(StreamConnection, HeldKeysAndButtonsAreReleasedWhenTheMacVanishes) {
  streamRig r;
  auto s = r.openLive();
  ASSERT_TRUE(s->key(0x37, true));
  ASSERT_TRUE(s->key(0x7B, true));
  r.rec->waitEvents(2);
  s->close();
  using ev = inputRecorder::event;
  std::vector<ev> want = {inputRecorder::keyEv(0x1D, 0x0008),      inputRecorder::keyEv(0x4B, 0x0009),
                          inputRecorder::keyEv(0x1D, 0x000A),      inputRecorder::keyEv(0x4B, 0x000B),
                          inputRecorder::mouseEv(0, 0, 0, 0x0004), inputRecorder::mouseEv(0, 0, 0, 0x0010),
                          inputRecorder::mouseEv(0, 0, 0, 0x0040)};
  EXPECT_EQ(r.rec->waitEvents(want.size()), want);
  EXPECT_TRUE(r.host->input().heldKeys().empty());
  EXPECT_TRUE(r.idle());
}

TEST(StreamConnection, ASilentMacInHeartbeatModeIsDroppedAfterTheShortDeadline) {
  streamRig r;
  auto s = r.openLive({{"X-TQ-Heartbeat", "1"}});
  EXPECT_TRUE(s->waitClosed(std::chrono::seconds(10)));
  EXPECT_TRUE(r.idle());
}

TEST(StreamConnection, DesktopInputGoesThroughTheSystemHostWhenThereIsOne) {
  struct tcase {
    bool takesX;
    char keyType;
  };
  for (auto c : {tcase{true, 'X'}, tcase{false, 'K'}}) {
    streamRig r;
    r.sys->token = std::string(64, 't');
    r.sys->takesX = c.takesX;
    auto s = r.openLive();
    ASSERT_TRUE(s->key(0x37, true));
    ASSERT_TRUE(s->move(1, 2));
    std::string want = (c.keyType == 'X' ? frame('X', macStream::be16(0x1D) + bytes({0, 1}))
                                         : frame('K', macStream::be16(0x37) + bytes({1}))) +
                       frame('M', macStream::be16(1) + macStream::be16(2));
    ASSERT_TRUE(eventually([&] {
      if (!r.sys->lastHost) return false;
      std::lock_guard lk(r.sys->lastHost.load()->mu);
      return r.sys->lastHost.load()->written == want;
    })) << c.keyType;
    EXPECT_EQ(r.sys->connects, 1);
    EXPECT_TRUE(r.rec->events().empty());
    // The host goes away: input goes on locally, an untranslated key is dropped.
    {
      std::lock_guard lk(r.sys->lastHost.load()->mu);
      r.sys->lastHost.load()->broken = true;
    }
    ASSERT_TRUE(s->key(0x00, true));
    ASSERT_TRUE(s->move(0, 0));
    std::vector<inputRecorder::event> local;
    if (c.takesX) local.push_back(inputRecorder::keyEv(0x1E, 0x0008));
    local.push_back(inputRecorder::cursorEv(0, 0));
    EXPECT_EQ(r.rec->waitEvents(local.size()), local);
  }
}

TEST(StreamDisplay, TheLastSessionLeavesTheVirtualDisplayUnlessANewOneCameInTime) {
  streamRig r;
  hdrs wants = {{"X-TQ-W", "1600"}, {"X-TQ-H", "1000"}};
  auto a = r.openLive(wants);
  a->close();
  ASSERT_TRUE(eventually([&] { return r.host->view().open().sessions == 0; }));
  auto b = r.openLive(wants);  // within the first one's 2 s
  // The first teardown's wait passes while the second session runs.
  ASSERT_TRUE(eventually([&] {
    r.clock.advance(std::chrono::milliseconds(100));
    return r.host->view().open().handlers == 1;
  }));
  EXPECT_EQ(r.log.count("leave"), 0u);
  b->close();
  ASSERT_TRUE(eventually([&] { return r.host->view().open().sessions == 0; }));
  std::chrono::milliseconds waited{0};
  ASSERT_TRUE(eventually([&] {
    if (r.log.count("leave") == 1) return true;
    r.clock.advance(std::chrono::milliseconds(100));
    waited += std::chrono::milliseconds(100);
    return false;
  }));
  EXPECT_GE(waited, std::chrono::milliseconds(2000)) << "left only after the 2 s without a session";
  EXPECT_TRUE(r.idle());
  EXPECT_EQ(r.log.count("leave"), 1u);
}

TEST(StreamDisplay, ArrangementFollowsTheScreenSettingsAndTheMacsSleep) {
  struct tcase {
    const char* name;
    bool asleep, pcScreen, pcOff, windowMode, mirrorWorks;
    std::vector<std::string> calls;
  };
  const std::string virt = "virtual 1600x1000@60";
  for (auto& c : std::vector<tcase>{
           {"Mac asleep", true, true, false, false, true, {"leave"}},
           {"PC screen off by setting", false, false, false, false, true, {virt}},
           {"PC screen turned off", false, true, true, true, true, {virt}},
           {"window mode keeps the PC's screen", false, true, false, true, true, {"leave"}},
           {"desktop mirrors", false, true, false, false, true, {"mirror"}},
           {"mirroring fails", false, true, false, false, false, {"mirror", virt}},
       }) {
    streamRig r;
    r.host->setStreamDisplay({1600, 1000, 60, 0});
    r.host->noteMacScreensAsleep(c.asleep);
    r.host->notePCScreenSetting(c.pcScreen);
    r.host->setPCDisplayOff(c.pcOff);
    r.sys->mirrorWorks = c.mirrorWorks;
    EXPECT_TRUE(r.host->sessionDisplay(c.windowMode)) << c.name;
    EXPECT_EQ(r.log.all(), c.calls) << c.name;
  }
  streamRig r;
  r.sys->preferLocal = true;
  r.host->setStreamDisplay({1600, 1000, 60, 0});
  EXPECT_TRUE(r.host->sessionDisplay(false));
  EXPECT_TRUE(r.log.all().empty()) << "the PC keeps its own display";
}

TEST(StreamDisplay, TurningThePCScreenOnClearsScreenOffAndRearranges) {
  streamRig r;
  auto s = r.openLive({{"X-TQ-W", "1600"}, {"X-TQ-H", "1000"}});
  r.host->setPCDisplayOff(true);
  r.log.clear();
  r.host->applyPCScreenSetting(true);
  EXPECT_TRUE(eventually([&] { return r.log.count("mirror") == 1; }));
  EXPECT_FALSE(r.host->pcDisplayOff());
}

TEST(StreamCounters, BackToZeroWhenTheAgentStops) {
  streamRig r;
  auto desk = r.openLive();
  auto win = r.open({{"X-TQ-Window", "9"}});
  ASSERT_TRUE(eventually([&] { return r.host->view().open().handlers == 2; }));
  r.stopAgent();
  EXPECT_EQ(r.host->view().open().handlers, 0);
  EXPECT_EQ(r.host->view().open().sessions, 0u);
  EXPECT_EQ(r.host->view().open().windowStreams, 0u);
  EXPECT_TRUE(desk->waitClosed());
}

}  // namespace
}  // namespace kv
