#include "streamhost/session.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "streamhost/framing.h"
#include "streamhost/registry.h"
#include "streamhost/seams.h"
#include "tests/support/eventually.h"

namespace kv {
namespace {

// A connection that keeps what is written; writes fail once told to, and
// each write can be held until released.
class memConn final : public netConn {
 public:
  result<size_t> read(void*, size_t) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    return fail("EOF");
  }
  result<void> writeAll(const void* b, size_t n) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !hold_ || closed_; });
    if (closed_ || failing_) return fail("write: broken pipe");
    written_.emplace_back(static_cast<const char*>(b), n);
    cv_.notify_all();
    return {};
  }
  void setReadTimeout(std::chrono::milliseconds) override {}
  void setWriteTimeout(std::chrono::milliseconds d) override { wto_ = d; }
  void close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  std::string remoteAddr() const override { return "127.0.0.1:1"; }
  std::string localAddr() const override { return "127.0.0.1:2"; }

  void hold(bool on) {
    std::lock_guard lk(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  void failWrites() {
    std::lock_guard lk(mu_);
    failing_ = true;
  }
  std::vector<std::string> waitWritten(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return written_.size() >= n; });
    return written_;
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::chrono::milliseconds wto_{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> written_;
  bool hold_ = false, failing_ = false, closed_ = false;
};

class countingPacer final : public linkPacer {
 public:
  int autoBitrate(netConn&) override { return 0; }
  void markVideo(netConn&) override {}
  void throttleWait(size_t n) override { paced += n; }
  void noteSent(size_t n) override { sent += n; }
  std::atomic<size_t> paced{0}, sent{0};
};

std::shared_ptr<streamSession> newSession(memConn*& raw, size_t lists = 1, Clock& clock = systemClock()) {
  auto c = std::make_unique<memConn>();
  raw = c.get();
  streamSession::capacities caps;
  caps.windowLists = lists;
  return std::make_shared<streamSession>(std::move(c), caps, nullptr, clock);
}

TEST(Framing, TypeLetterBigEndianLengthPayload) {
  EXPECT_EQ(frame('P', "ab"), std::string("P\0\0\0\x02"
                                          "ab",
                                          7));
  EXPECT_EQ(frame('Z', std::string(65536, '\0')).substr(0, 5), std::string("Z\0\x01\0\0", 5));
}

TEST(StreamWriter, SendsWindowListsBeforeControlsBeforeVideoAndCountsTheBytes) {
  memConn* c;
  auto s = newSession(c);
  countingPacer link;
  ASSERT_TRUE(s->queueVideo(frame('V', "v1")));
  ASSERT_TRUE(s->send(frame('C', "c1")));
  s->sendWindowList(frame('L', "old"));
  s->sendWindowList(frame('L', "new"));  // replaces the one not yet sent
  std::jthread w([&] { s->writer(link, std::chrono::seconds(10)); });
  auto got = c->waitWritten(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], frame('L', "new"));
  EXPECT_EQ(got[1], frame('C', "c1"));
  EXPECT_EQ(got[2], frame('V', "v1"));
  EXPECT_EQ(c->wto_, std::chrono::seconds(10));
  s->close();
  w.join();
  EXPECT_EQ(link.paced, 8u + 7 + 7);
  EXPECT_EQ(link.sent, 8u + 7 + 7);
}

TEST(StreamWriter, AFailedWriteClosesTheSession) {
  memConn* c;
  auto s = newSession(c);
  linkPacerNotBuilt link;
  c->failWrites();
  std::jthread w([&] { s->writer(link); });
  s->send(frame('C', "x"));
  EXPECT_TRUE(s->done.wait(std::chrono::seconds(10)));
  w.join();
  EXPECT_TRUE(c->closed());
}

TEST(StreamQueues, ControlsNeverWaitAndVideoWaitsAtMostOneSecond) {
  fakeClock clock;
  memConn* c;
  auto s = newSession(c, 0, clock);
  for (int i = 0; i < 90; i++) ASSERT_TRUE(s->send("c")) << i;
  EXPECT_FALSE(s->send("c")) << "a full control queue drops";
  s->sendWindowList("L");  // a session without a window-list queue ignores it
  for (int i = 0; i < 90; i++) ASSERT_TRUE(s->queueVideo("v")) << i;

  std::atomic<int> res{-1};
  std::atomic<bool> started{false};
  std::jthread t([&] {
    started = true;
    res = s->queueVideo("late") ? 1 : 0;
  });
  EXPECT_TRUE(test::eventually([&] { return started.load(); }));
  clock.advance(std::chrono::milliseconds(900));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(res, -1) << "still waiting for room";
  test::eventually([&] { return res != -1; },
                   [&] {
                     clock.advance(std::chrono::milliseconds(200));
                     std::this_thread::sleep_for(std::chrono::milliseconds(5));
                   });
  t.join();
  EXPECT_EQ(res, 0);

  EXPECT_FALSE(s->flushBacklog(90));
  EXPECT_TRUE(s->flushBacklog(10));
  EXPECT_EQ(s->videoQueued(), 0u);

  s->close();
  EXPECT_FALSE(s->send("c"));
  EXPECT_FALSE(s->queueVideo("v"));
}

TEST(StreamQueues, AWaitingVideoProducerGoesOnWhenTheWriterMakesRoom) {
  memConn* c;
  auto s = newSession(c, 0);
  for (int i = 0; i < 90; i++) ASSERT_TRUE(s->queueVideo("v"));
  std::atomic<int> res{-1};
  std::jthread t([&] { res = s->queueVideo("next") ? 1 : 0; });
  linkPacerNotBuilt link;
  std::jthread w([&] { s->writer(link); });
  c->waitWritten(91);
  t.join();
  EXPECT_EQ(res, 1);
  s->close();
}

TEST(StreamSession, CloseRunsOnceStopsThePipeAndMayBeCalledFromIt) {
  memConn* c;
  auto s = newSession(c);
  sessionRef focused;
  int stops = 0;
  s->setPipe([&] {
    stops++;
    s->close();  // an encoder that closes its session on the way out
  });
  std::jthread other([&] { s->close(); });
  s->close();
  other.join();
  s->close();
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(s->done.closed());
  EXPECT_TRUE(c->closed());
}

TEST(StreamSession, CloseClearsTheFocusedViewerOnlyWhenItIsThisSession) {
  sessionRef focused;
  auto a = std::make_shared<streamSession>(nullptr, streamSession::capacities{}, &focused, systemClock());
  auto b = std::make_shared<streamSession>(nullptr, streamSession::capacities{}, &focused, systemClock());
  focused.set(b);
  a->close();
  EXPECT_TRUE(focused.holds(b.get()));
  b->close();
  EXPECT_FALSE(focused.get());
}

// ---- Registry.

std::shared_ptr<streamSession> bare() {
  return std::make_shared<streamSession>(nullptr, streamSession::capacities{}, nullptr, systemClock());
}

TEST(StreamRegistry, ReplacementMatrix) {
  struct tcase {
    const char* name;
    std::vector<std::string> before;
    std::string added;
    std::vector<std::string> replaced;  // keys whose sessions were replaced
    std::vector<std::string> after;
  };
  const std::string tray(trayKey), notices(noticesKey);
  std::vector<tcase> cases = {
      {"desktop replaces everything",
       {"notepad.exe", "paint.exe", tray, notices},
       "",
       {"notepad.exe", "paint.exe", tray, notices},
       {""}},
      {"an app replaces the desktop", {""}, "notepad.exe", {""}, {"notepad.exe"}},
      {"an app replaces its own key only",
       {"notepad.exe", "paint.exe", tray},
       "notepad.exe",
       {"notepad.exe"},
       {"notepad.exe", "paint.exe", tray}},
      {"the tray leaves app streams alone", {"notepad.exe", notices}, tray, {}, {"notepad.exe", notices, tray}},
      {"notifications replace the desktop", {""}, notices, {""}, {notices}},
      {"a second desktop replaces the first", {""}, "", {""}, {""}},
  };
  for (auto& c : cases) {
    streamRegistry r;
    std::map<std::string, std::shared_ptr<streamSession>> byKey;
    for (auto& k : c.before) r.add(k, byKey[k] = bare());
    auto fresh = bare();
    auto gone = r.add(c.added, fresh);
    std::set<streamSession*> want, got;
    for (auto& k : c.replaced) want.insert(byKey[k].get());
    for (auto& g : gone) got.insert(g.get());
    EXPECT_EQ(got, want) << c.name;
    std::set<std::string> keys;
    for (auto& k : c.after) keys.insert(k);
    std::set<std::string> have;
    for (auto& k : keys) {
      if (r.find(k)) have.insert(k);
    }
    EXPECT_EQ(have, keys) << c.name;
    EXPECT_EQ(r.size(), keys.size()) << c.name;
    EXPECT_EQ(r.find(c.added), fresh) << c.name;
    EXPECT_EQ(r.current(), fresh) << c.name;
  }
}

TEST(StreamRegistry, TeardownRemovesOnlyItsOwnEntryAndMovesCurrentAndOwners) {
  streamRegistry r;
  auto desk = bare(), app = bare(), app2 = bare(), tray = bare();
  r.add("notepad.exe", app);
  EXPECT_TRUE(r.ownsDesktop(app));
  EXPECT_TRUE(r.ownsAudio(app));
  r.add(std::string(trayKey), tray);
  EXPECT_FALSE(r.ownsDesktop(tray)) << "the first to ask keeps it";
  // A replaced session's late teardown must not remove its successor.
  r.add("notepad.exe", app2);
  auto g = r.generation();
  auto left = r.remove("notepad.exe", app.get());
  EXPECT_EQ(left.remaining, 2u);
  EXPECT_EQ(left.generation, g);
  EXPECT_EQ(r.find("notepad.exe"), app2);
  EXPECT_TRUE(r.ownsDesktop(app2)) << "the owner's teardown frees the desktop";
  EXPECT_EQ(r.current(), app2);
  r.remove("notepad.exe", app2.get());
  EXPECT_EQ(r.current(), tray);
  left = r.remove(std::string(trayKey), tray.get());
  EXPECT_EQ(left.remaining, 0u);
  EXPECT_FALSE(r.current());
  EXPECT_TRUE(r.emptySince(left.generation));
  r.add("", desk);
  r.remove("", desk.get());
  EXPECT_FALSE(r.emptySince(left.generation)) << "a session came and went in between";
}

TEST(StreamRegistry, HeartbeatCountsEverySessionAndNamesTheOpenStreams) {
  streamRegistry r;
  r.add("", bare());
  auto c = r.heartbeatStreams();
  EXPECT_EQ(c.count, 1);
  EXPECT_EQ(c.apps, std::vector<std::string>{"Desktop"});
  r.add(std::string(trayKey), bare());
  r.add(std::string(noticesKey), bare());
  r.add("notepad.exe", bare());
  c = r.heartbeatStreams();
  EXPECT_EQ(c.count, 3);
  EXPECT_EQ(c.apps, std::vector<std::string>{"notepad.exe"});
}

}  // namespace
}  // namespace kv
