// The viewer against the fake Mac's window stream, over loopback, on a
// window in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/crypto.h"
#include "base/log.h"
#include "core/sign.h"
#include "macviewer/macframe.h"
#include "macviewer/macstream.h"
#include "tests/macviewer/viewer_rig.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_mac_window.h"
#include "tests/support/log_capture.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::fakeMac;
using test::fakeMacWindow;

struct rig {
  fakeMac mac;
  fakeMacWindow stream{mac};
  std::shared_ptr<test::testPeer> peer = std::make_shared<test::testPeer>();
  std::shared_ptr<test::switchGameMode> game = std::make_shared<test::switchGameMode>();
  std::shared_ptr<test::memoryWindows> windows = std::make_shared<test::memoryWindows>();
  std::shared_ptr<test::instantFrames> frames = std::make_shared<test::instantFrames>();
  std::unique_ptr<macViewerHost> host;

  explicit rig(std::chrono::milliseconds firstWait = 6s, size_t maxViewers = 32) {
    appSnapshot s;
    mac.pair(s.cfg);
    s.addr = "127.0.0.1";
    peer->set(s);
    macViewerNeeds n{.clock = systemClock()};
    n.peer = peer;
    n.game = game;
    n.windows = windows;
    n.frames = frames;
    n.firstFrameWait = firstWait;
    n.maxViewers = maxViewers;
    host = std::make_unique<macViewerHost>(std::move(n));
  }
  ~rig() { host.reset(); }
  std::string picture(uint8_t grey = 200, int64_t capturedMs = 0, int w = 160) {
    std::string f;
    for (int32_t v : {0, 0, w, 100, 0, 0, 0, 0}) test::putBE32(f, v);
    test::putBE64(f, capturedMs);
    test::putBE64(f, 0);
    test::putBE64(f, 0);
    test::putBE32(f, 0);
    return test::withMacMetadata(test::testJPEG(w, 100, grey, grey, grey), f);
  }
  std::shared_ptr<macViewer> only() {
    std::shared_ptr<macViewer> v;
    test::eventually([&] { return host->windows() == 1; }, 10s);
    for (macWindowHandle h = 0x1001; h < 0x1010 && !v; h++) v = host->viewer(h);
    return v;
  }
};

TEST(MacWindowOpen, ChecksComeBeforeAnyConnection) {
  rig r;
  r.game->on = true;
  EXPECT_EQ(r.host->openMacWindow("5", "T", "A", "").error().msg, "Kelvara is paused while a game is running");
  r.game->on = false;
  for (const char* id : {"0", "abc", "-1", "4294967296"})
    EXPECT_EQ(r.host->openMacWindow(id, "T", "A", "").error().msg, "Invalid Mac window ID") << id;
  auto base = r.peer->snapshot();
  auto windowsPeer = base;
  windowsPeer.cfg.peer->os = "windows";
  auto noAddr = base;
  noAddr.addr = "";
  auto oneWay = base;
  oneWay.oneWay = true;
  auto unpaired = base;
  unpaired.cfg.peer.reset();
  for (auto& s : {windowsPeer, noAddr, oneWay, unpaired}) {
    r.peer->set(s);
    EXPECT_EQ(r.host->openMacWindow("5", "T", "A", "").error().msg, "The Mac connection isn’t ready");
  }
  EXPECT_TRUE(r.stream.calls().empty());
}

TEST(MacWindowOpen, RefusalsAreTheMacsTrimmedText) {
  rig r;
  r.stream.setPlan({403, " already open \n", true});
  EXPECT_EQ(r.host->openMacWindow("007", "T", "A", "").error().msg, "already open");
  r.stream.setPlan({404, "", true});
  EXPECT_EQ(r.host->openMacWindow("8", "T", "A", "").error().msg, "");
  r.stream.setPlan({500, std::string(2000, 'x'), true});
  EXPECT_EQ(r.host->openMacWindow("9", "T", "A", "").error().msg, std::string(512, 'x'));
  auto calls = r.stream.calls();
  ASSERT_EQ(calls.size(), 3u);
  // Signed over the id as given, leading zeros and all.
  EXPECT_EQ(calls[0].id, "007");
  EXPECT_TRUE(calls[0].valid);
  EXPECT_EQ(r.host->windows(), 0u);
}

TEST(MacWindowOpen, OnlyControlRecordsUntilTheWaitEnds) {
  rig r(300ms);
  r.stream.sendFrame(R"({"Cursor":"iVBORw0KGgo=","Hx":1,"Hy":2})");
  r.stream.sendFrame(R"({"Corner":"","N":0,"W":10})");
  r.stream.send(fakeMacWindow::framed(r.stream.sealUnder(std::string(64, 'b'), r.picture())));
  EXPECT_EQ(r.host->openMacWindow("12", "T", "A", "").error().msg, "Couldn’t read the first frame of the Mac window");
  EXPECT_TRUE(r.windows->cursors().empty());
  EXPECT_TRUE(r.stream.waitBodyClosed(5s));
  // No window: nothing shown, nothing left open.
  EXPECT_EQ(r.windows->opened(), 0u);
}

TEST(MacWindowOpen, NoWindowNoViewer) {
  rig r;
  r.windows->refuse = true;
  r.stream.sendFrame(r.picture());
  EXPECT_EQ(r.host->openMacWindow("3", "T", "A", "").error().msg, "Couldn’t open the Windows viewer window");
  EXPECT_TRUE(r.stream.waitBodyClosed(5s));
}

TEST(MacWindowStream, PicturesInputAndTheEndOfTheStream) {
  rig r;
  r.stream.sendFrame(R"({"Corner":"AAAA","N":1,"W":10})");  // before the first picture: dropped
  r.stream.sendFrame(r.picture(120));
  ASSERT_TRUE(r.host->openMacWindow("44", "Notes", "  Notes ", base64Encode("icon")));
  auto v = r.only();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->app, "Notes");
  EXPECT_EQ(v->icon, "icon");
  EXPECT_TRUE(v->duplex);
  EXPECT_EQ(v->picture.load()->w, 160);
  EXPECT_FALSE(v->corner.load());

  // The first scale record comes back up the body, then input.
  auto in = r.stream.waitInputs(1);
  ASSERT_GE(in.size(), 1u);
  EXPECT_EQ(in[0], "[[7,6,100,100000,100000]]");
  v->input.send({{6, 13, 0, 0, 0}});
  in = r.stream.waitInputs(2);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[1], "[[6,13,0,0,0]]");

  // Pictures are shown; a frame under another key is skipped on the way;
  // a later control record is applied.
  r.stream.send(fakeMacWindow::framed(r.stream.sealUnder(std::string(64, 'b'), r.picture(10))));
  r.stream.sendFrame(R"({"Corner":"gA==","n":1,"w":10})");
  auto wideUntil = test::eventually([&] { return v->corner.load() != nullptr; }, 10s);
  EXPECT_TRUE(wideUntil);
  r.stream.sendFrame(r.picture(60, 0, 320));
  ASSERT_TRUE(test::eventually([&] { return v->picture.load()->w == 320; }, 10s));
  auto w = r.windows->find(v->hwnd);
  // The window composes the new picture on its own thread, after the
  // stream has taken it.
  EXPECT_TRUE(test::eventually([&] { return w->composed.load() >= 1; }, 10s));
  EXPECT_EQ(w->resized, 1);
  EXPECT_EQ(r.stream.badInputs(), 0u);

  // The Mac ends the stream: the window closes itself.
  r.stream.end();
  EXPECT_TRUE(test::eventually([&] { return w->gone.load(); }, 10s));
  EXPECT_TRUE(w->destroyPosted);
  EXPECT_TRUE(test::eventually([&] { return r.host->windows() == 0; }, 10s));
}

TEST(MacWindowStream, ABadLengthClosesTheWindow) {
  rig r;
  r.stream.sendFrame(r.picture());
  ASSERT_TRUE(r.host->openMacWindow("45", "T", "A", ""));
  auto v = r.only();
  ASSERT_TRUE(v);
  r.stream.send(std::string("\0\0\0\0", 4));
  auto w = r.windows->find(v->hwnd);
  EXPECT_TRUE(test::eventually([&] { return w->gone.load(); }, 10s));
  EXPECT_TRUE(r.stream.waitBodyClosed(5s));
}

TEST(MacWindowStream, GameModeEndsTheStreamAndItsWindow) {
  rig r;
  r.stream.sendFrame(r.picture());
  ASSERT_TRUE(r.host->openMacWindow("46", "T", "A", ""));
  auto v = r.only();
  ASSERT_TRUE(v);
  r.host->cancelMacViewers();
  EXPECT_TRUE(r.stream.waitBodyClosed(5s));
  // No window is left showing a picture that no longer moves.
  auto w = r.windows->find(v->hwnd);
  EXPECT_TRUE(test::eventually([&] { return w->gone.load(); }, 10s));
  EXPECT_TRUE(w->destroyPosted);
  EXPECT_TRUE(test::eventually([&] { return r.host->windows() == 0; }, 10s));
}

TEST(MacWindowOpen, TheSameWindowNeverOpensTwice) {
  rig r;
  r.stream.sendFrame(r.picture());
  std::vector<std::string> errors(4);
  std::vector<std::thread> t;
  for (size_t i = 0; i < errors.size(); i++)
    t.emplace_back([&, i] {
      auto o = r.host->openMacWindow(i % 2 ? "070" : "70", "T", "A", "");
      errors[i] = o ? "" : o.error().msg;
    });
  for (auto& x : t) x.join();
  EXPECT_EQ(std::count(errors.begin(), errors.end(), ""), 1);
  EXPECT_EQ(std::count(errors.begin(), errors.end(), macAlreadyOpen), 3);
  EXPECT_EQ(r.stream.calls().size(), 1u);
  EXPECT_EQ(r.host->windows(), 1u);
  // "already open" is what the app route counts as done.
  EXPECT_NE(std::string(macAlreadyOpen).find("already open"), std::string::npos);
}

TEST(MacWindowStream, WithoutDuplexInputGoesByMessage) {
  rig r;
  r.stream.setPlan({200, "", false});
  r.stream.sendFrame(r.picture());
  ASSERT_TRUE(r.host->openMacWindow("0047", "T", "A", ""));
  ASSERT_TRUE(test::eventually([&] { return !r.peer->messages().empty(); }, 10s));
  auto m = r.peer->messages()[0];
  EXPECT_EQ(m.kind, "macWindowInput");
  EXPECT_FALSE(m.mayQueue);
  EXPECT_EQ(m.value["id"], "0047");
  EXPECT_EQ(*r.mac.unseal(m.value["events"].get<std::string>()), "[[7,6,100,100000,100000]]");
  EXPECT_TRUE(r.stream.inputs().empty());
  // Not the message's usual 40 s: a stalled Mac costs input only that long.
  EXPECT_EQ(m.timeout, macInputTimeout);
  EXPECT_LE(macInputTimeout, 5s);
}

TEST(MacInputSender, InputThatWaitedBehindAFailedMessageIsDropped) {
  macViewer v;
  v.id = "9";
  v.pairKey = std::string(64, 'k');
  v.cipher = *macFrameCipher(v.pairKey);
  test::testPeer peer;
  peer.stall = std::make_shared<doneLatch>();
  peer.failWith = "timed out";
  logToStderr(false);
  test::logCapture caught(test::logCapture::startingWith("mac window 9:"));
  std::thread t([&] { inputSender(v, peer, [](std::string_view) -> result<void> { return {}; }); });
  v.input.send({{2, 5, 5, 1, 0}});
  ASSERT_TRUE(test::eventually([&] { return peer.messages().size() == 1; }, 10s));
  // While the Mac stalls, the user goes on clicking and typing.
  for (int i = 0; i < 40; i++) v.input.send({{6, 13, 0, 0, 0}});
  peer.stall->close();
  ASSERT_TRUE(test::eventually([&] { return caught.has("40 input records dropped behind it"); }, 10s));
  EXPECT_TRUE(caught.has("mac window 9: input not delivered: timed out"));
  v.input.send({{5, 'x', 0, 0, 0}});
  ASSERT_TRUE(test::eventually([&] { return peer.messages().size() == 2; }, 10s));
  v.cancel();
  t.join();
  EXPECT_EQ(*unseal(v.pairKey, peer.messages()[1].value["events"].get<std::string>()), "[[5,120,0,0,0]]");
}

TEST(MacWindowStream, OpenRequestsStartAnotherWindowOnce) {
  rig r;
  r.stream.sendFrame(r.picture());
  ASSERT_TRUE(r.host->openMacWindow("50", "T", "Notes", base64Encode("png")));
  r.stream.sendFrame(R"({"open":50,"Title":"Again","App":"Notes"})");  // shown already
  r.stream.sendFrame(R"({"open":51,"Title":"Second","App":"Notes"})");
  ASSERT_TRUE(test::eventually([&] { return r.stream.calls().size() >= 2; }, 10s));
  // The second stream opens on the same fake Mac and needs its first picture.
  r.stream.sendFrame(r.picture());
  ASSERT_TRUE(test::eventually([&] { return r.host->windows() == 2; }, 10s));
  auto calls = r.stream.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].id, "51");
  std::shared_ptr<macViewer> second;
  for (macWindowHandle h = 0x1001; h < 0x1010; h++)
    if (auto v = r.host->viewer(h); v && v->id == "51") second = v;
  ASSERT_TRUE(second);
  EXPECT_EQ(second->icon, "png");
}

TEST(MacWindowStream, TheMacOpensOnlyItsOwnAppsWindowsAndAFewOfThem) {
  rig r;
  r.stream.sendFrame(r.picture());
  ASSERT_TRUE(r.host->openMacWindow("80", "T", "Notes", ""));
  auto viewerOf = [&](const std::string& id) {
    for (macWindowHandle h = 0x1001; h < 0x1040; h++)
      if (auto v = r.host->viewer(h); v && v->id == id) return v;
    return std::shared_ptr<macViewer>();
  };
  // A record to the newest stream, taken by its decoder (only the newest
  // frame is kept, so each waits for the one before).
  auto control = [&](const std::string& id, const std::string& text) {
    auto v = viewerOf(id);
    ASSERT_TRUE(v) << id;
    const auto before = v->stats.received.load();
    r.stream.sendFrame(text);
    ASSERT_TRUE(test::eventually([&] { return v->stats.received > before && !v->latest.load(); }, 10s));
  };
  ASSERT_TRUE(test::eventually([&] { return viewerOf("80") != nullptr; }, 10s));
  control("80", R"({"open":181,"Title":"Bank","App":"Mail"})");
  // Each window of the app asks for the next; the cap is 8 of one app.
  for (int id = 80; id < 90; id++) {
    const size_t calls = r.stream.calls().size();
    control(std::to_string(id), R"({"open":)" + std::to_string(id + 1) + R"(,"App":" Notes "})");
    if (id + 1 > 87) break;  // the eighth is open: no more
    ASSERT_TRUE(test::eventually([&] { return r.stream.calls().size() == calls + 1; }, 10s)) << id;
    r.stream.sendFrame(r.picture());
    ASSERT_TRUE(test::eventually([&] { return viewerOf(std::to_string(id + 1)) != nullptr; }, 10s)) << id;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r.host->windows(), 8u);
  EXPECT_EQ(r.stream.calls().size(), 8u);
  for (auto& c : r.stream.calls()) EXPECT_NE(c.id, "181");
}

TEST(MacWindowOpen, ViewersAreCapped) {
  rig r(6s, 1);
  r.stream.sendFrame(r.picture());
  ASSERT_TRUE(r.host->openMacWindow("60", "T", "A", ""));
  EXPECT_EQ(r.host->openMacWindow("61", "T", "A", "").error().msg, macTooMany);
}

TEST(MacInputSender, AFailedDuplexWriteMovesInputToMessages) {
  macViewer v;
  v.id = "9";
  v.pairKey = std::string(64, 'k');
  v.cipher = *macFrameCipher(v.pairKey);
  v.duplex = true;
  test::testPeer peer;
  for (int i = 0; i < 20; i++) v.input.send({{1, i, i, 1, 0}});
  v.input.send({{1, 5, 5, 0, 0}});
  int writes = 0;
  std::thread t([&] {
    inputSender(v, peer, [&](std::string_view) -> result<void> {
      writes++;
      return fail("broken pipe");
    });
  });
  ASSERT_TRUE(test::eventually([&] { return peer.messages().size() == 1; }, 10s));
  v.input.send({{6, 13, 0, 0, 0}});
  ASSERT_TRUE(test::eventually([&] { return peer.messages().size() == 2; }, 10s));
  v.cancel();
  t.join();
  EXPECT_EQ(writes, 1);
  EXPECT_FALSE(v.duplex);
  auto m = peer.messages();
  EXPECT_EQ(*unseal(v.pairKey, m[0].value["events"].get<std::string>()), "[[1,19,19,1,0],[1,5,5,0,0]]");
  EXPECT_EQ(*unseal(v.pairKey, m[1].value["events"].get<std::string>()), "[[6,13,0,0,0]]");
}

}  // namespace
}  // namespace kv
