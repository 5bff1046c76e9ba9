#include "core/remote.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "core/app.h"
#include "core/peer.h"
#include "core/peerapi.h"
#include "core/sign.h"
#include "tests/support/fake_mac.h"
#include "tests/support/app_access.h"

namespace kv {
namespace {

using test::fakeMac;
using test::runningAgent;

const long long t0 = 1'700'000'000;

peerMsg msgAt(long long ts, std::string kind = "clip") {
  return peerMsg{std::move(kind), std::to_string(ts), "s", "e30="};
}

TEST(Outbox, PrunesDeadMessagesBeforeFilingAndRefusesWhenLiveOnesFillIt) {
  std::vector<peerMsg> box;
  for (int i = 0; i < 50; i++) ASSERT_TRUE(fileOutbox(box, msgAt(t0 + i), t0 + i));
  // Full of live messages: the 51st is refused and nothing is lost.
  EXPECT_FALSE(fileOutbox(box, msgAt(t0 + 50, "power"), t0 + 50));
  EXPECT_EQ(box.size(), 50u);
  EXPECT_EQ(box.back().ts, std::to_string(t0 + 49));
  // 600 s after the first, it is dead and makes room (the receiver refuses it anyway).
  EXPECT_TRUE(fileOutbox(box, msgAt(t0 + 600, "power"), t0 + 600));
  EXPECT_EQ(box.size(), 50u);
  EXPECT_EQ(box.front().ts, std::to_string(t0 + 1));
  EXPECT_EQ(box.back().kind, "power");
  // Much later every old one goes; unreadable times count as dead.
  box.push_back(peerMsg{"x", "garbage", "", ""});
  EXPECT_TRUE(fileOutbox(box, msgAt(t0 + 5000), t0 + 5000));
  EXPECT_EQ(box.size(), 1u);
}

TEST(MsgBody, ReadsOnlyTextValues) {
  auto v = decodeMsgBody(R"({"a":"x","n":5,"b":true,"o":{"k":"v"},"z":null})");
  EXPECT_EQ(v, (msgValues{{"a", "x"}})) << "values that are not text are left out";
  // Only the object's own values: nothing nested is read as one of them,
  // and a repeated key takes its last value.
  v = decodeMsgBody(R"({"a":{"a":"inner","c":"x"},"b":[{"c":"d"},"e"],"c":"top","d":"1","d":"2","e":"x","e":5})");
  EXPECT_EQ(v, (msgValues{{"c", "top"}, {"d", "2"}}));
  for (const char* bad : {"not json", "[\"a\"]", "null", "\"a\"", R"({"a":"x"} {)", R"({"a":"x","b":)", ""})
    EXPECT_TRUE(decodeMsgBody(bad).empty()) << bad;
  EXPECT_EQ(messageKinds().size(), 34u);
}

// Records what the dispatcher asks of the other subsystems.
struct recordingDevice : deviceServiceNotBuilt {
  std::mutex mu;
  std::vector<std::string> calls;
  void note(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
  result<void> powerAction(const std::string& a) override {
    note("power " + a);
    return {};
  }
  result<json> readNotices(long long since, int max) override {
    note("notices " + std::to_string(since) + " " + std::to_string(max));
    return json();  // nothing new
  }
  result<json> sampleDeviceResources() override { return json{{"cpu", 12.5}}; }
  result<void> setStartup(const std::string& n, const std::string& s, bool on) override {
    note("startup " + n + " " + s + " " + (on ? "on" : "off"));
    return {};
  }
  result<void> sunshineEnsure() override { return fail("Sunshine isn’t installed"); }
};

struct recordingStream : streamServiceNotBuilt {
  std::atomic<int> applied{-1};
  void applyPCScreenSetting(bool on) override { applied = on ? 1 : 0; }
};

struct recordingBridge : bridgeServiceNotBuilt {
  std::mutex mu;
  std::vector<std::string> written, noted;
  result<void> clipWrite(const std::string& t) override {
    std::lock_guard lk(mu);
    written.push_back(t);
    return {};
  }
  void noteClip(const std::string& t, const std::string& from) override {
    std::lock_guard lk(mu);
    noted.push_back(from + ":" + t);
  }
  uint64_t clipSequence() override { return 77; }
  // What the clipboard sync was told it has seen.
  std::string seenText;
  uint64_t seenSeq = 0;
  void clipSeen(const std::string& t) override {
    std::lock_guard lk(mu);
    seenText = t;
  }
  void clipSequenceSeen(uint64_t seq) override {
    std::lock_guard lk(mu);
    seenSeq = seq;
  }
};

class Messages : public ::testing::Test {
 protected:
  Messages() {
    clock.setUnixNanos(t0 * 1'000'000'000LL);
    svc.device = device;
    svc.stream = stream;
    svc.bridge = bridge;
  }
  fakeClock clock;
  fakeMac mac{fakeMac::with(clock)};
  std::shared_ptr<recordingDevice> device = std::make_shared<recordingDevice>();
  std::shared_ptr<recordingStream> stream = std::make_shared<recordingStream>();
  std::shared_ptr<recordingBridge> bridge = std::make_shared<recordingBridge>();
  peerServices svc;

  static void online(App& app, const std::string& addr, bool oneWay = false) {
    std::lock_guard lk(inside(app).mu);
    inside(app).addr = addr;
    inside(app).oneWay = oneWay;
    inside(app).mode = addr.empty() ? "offline" : "lan";
  }
};

TEST_F(Messages, DirectMessagesRunTheirKinds) {
  runningAgent pc(clock, &mac, svc);
  struct c {
    std::string kind;
    json body;
    int status;
    std::string answer;  // the body, or the error text
  };
  std::string sealedPath = mac.seal("/Applications/Safari.app");
  fakeMac other{fakeMac::with(clock, std::string(64, 'c'))};
  for (auto& [kind, body, status, answer] : std::vector<c>{
           {"power", {{"action", "sleep"}}, 200, "{\"ok\":true}\n"},
           {"gameOpened", {{"exe", "cs2.exe"}}, 500, "The game viewer isn’t ready\n"},
           {"nosuchkind", json::object(), 500, "unknown message\n"},
           {"macApps", json::object(), 500, "This request is for macOS\n"},
           {"macAppOpen", {{"path", sealedPath}}, 500, "This request is for macOS\n"},
           {"macAppOpen", {{"path", other.seal("/x")}}, 500, "Couldn’t verify the request\n"},
           {"macWindowInput", {{"events", mac.seal("[]")}, {"id", "5"}}, 500, "Requires a Mac\n"},
           {"macWindowInput", {{"events", "garbage"}}, 500, "Couldn’t verify the input\n"},
           {"notices", {{"since", "41x"}}, 200, "[]\n"},
           {"taskStartupSet", {{"name", "Teams"}, {"source", "run"}, {"on", "true"}}, 200, "{\"ok\":true}\n"},
           {"taskStartupSet", {{"name", "Teams"}, {"source", "run"}, {"on", "1"}}, 200, "{\"ok\":true}\n"},
           {"prepare", json::object(), 500, "Sunshine isn’t installed\n"},
           {"pin", {{"pin", "1234"}, {"name", "Mac"}}, 500, "bad pin\n"},
           {"apps", json::object(), 500, "Not available on this PC yet\n"},
           {"memoryFix", json::object(), 200,
            "{\"message\":\"Windows is asking for permission on the PC. Approve it, then restart the PC.\"}\n"},
       }) {
    auto r = mac.msg(pc.port(), kind, dumpJSON(body));
    ASSERT_TRUE(r) << kind;
    EXPECT_EQ(r->status, status) << kind << " " << dumpJSON(body);
    EXPECT_EQ(r->body, answer) << kind << " " << dumpJSON(body);
  }
  std::lock_guard lk(device->mu);
  EXPECT_EQ(device->calls,
            (std::vector<std::string>{"power sleep", "notices 0 40", "startup Teams run off", "startup Teams run on"}));
}

TEST_F(Messages, SealedAnswersOpenAtTheMac) {
  runningAgent pc(clock, &mac, svc);
  auto r = mac.msg(pc.port(), "deviceResources", "{}");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  auto j = parseJSON(r->body);
  ASSERT_TRUE(j);
  auto opened = mac.unseal((*j)["value"].get<std::string>());
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "{\"cpu\":12.5}");
}

TEST_F(Messages, PCScreenAndClipChangeStateUnderTheLock) {
  runningAgent pc(clock, &mac, svc);
  App& app = pc.app();
  ASSERT_EQ(mac.msg(pc.port(), "pcScreen", R"({"on":"1"})")->status, 200);
  EXPECT_EQ(stream->applied, 1);
  {
    std::lock_guard lk(inside(app).mu);
    EXPECT_TRUE(inside(app).cfg.pcScreen);
  }
  ASSERT_EQ(mac.msg(pc.port(), "pcScreen", R"({"on":"true"})")->status, 200);
  EXPECT_EQ(stream->applied, 0);
  {
    std::lock_guard lk(inside(app).mu);
    EXPECT_FALSE(inside(app).cfg.pcScreen);
  }

  auto bad = mac.msg(pc.port(), "clip", R"({"text":"plain"})");
  EXPECT_EQ(bad->status, 500);
  EXPECT_EQ(bad->body, "bad clip\n");
  json clip{{"text", mac.seal("hello from the Mac")}};
  ASSERT_EQ(mac.msg(pc.port(), "clip", dumpJSON(clip))->status, 200);
  {
    std::lock_guard lk(inside(app).mu);
    std::lock_guard bl(bridge->mu);
    EXPECT_EQ(bridge->seenText, "hello from the Mac");
    EXPECT_EQ(bridge->seenSeq, 77u);
    inside(app).cfg.clipSync = false;
    bridge->seenSeq = 0;
  }
  json clip2{{"text", mac.seal("second")}};
  ASSERT_EQ(mac.msg(pc.port(), "clip", dumpJSON(clip2))->status, 200);
  std::lock_guard bl(bridge->mu);
  EXPECT_EQ(bridge->seenText, "second");
  EXPECT_EQ(bridge->seenSeq, 0u);
  EXPECT_EQ(bridge->written, std::vector<std::string>{"hello from the Mac"});  // sync off: not written
  EXPECT_EQ(bridge->noted, (std::vector<std::string>{"peer:hello from the Mac", "peer:second"}));
}

TEST_F(Messages, RequestPeerReachesTheMac) {
  runningAgent pc(clock, &mac, svc);
  App& app = pc.app();
  online(app, "127.0.0.1");
  mac.onMsg("apps", [](const std::string&, const json&) { return httpResponse::jsonText(200, "[{\"exe\":\"a\"}]\n"); });
  mac.onMsg("icon", [](const std::string&, const json&) { return httpResponse::text(404, "404 page not found"); });
  mac.onMsg("launch", [](const std::string&, const json&) { return httpResponse::text(500, "  App not found \n"); });

  auto r = app.requestPeer("apps", json::object(), false);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "[{\"exe\":\"a\"}]\n");
  auto got = mac.waitReceived(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].valid);
  EXPECT_EQ(got[0].ts, std::to_string(t0));

  auto old = app.requestPeer("icon", json{{"exe", "x"}}, true);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().msg, "Kelvara on the other computer is out of date. Update it");
  auto e = app.requestPeer("launch", json{{"id", "x"}}, true);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().msg, "App not found");
  std::lock_guard lk(inside(app).mu);
  EXPECT_TRUE(inside(app).outbox.empty());  // HTTP answers are never queued
}

TEST_F(Messages, UndeliverableMessagesQueueOnlyWhenAllowed) {
  runningAgent pc(clock, &mac, svc);
  App& app = pc.app();
  {
    App unpaired(Config{}, 0, 0, defaultServices(systemClock(), std::make_shared<systemAppNetwork>()));
    auto r = unpaired.requestPeer("power", json::object(), true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "No paired computer");
  }
  // Nobody listens on the address: queued if allowed.
  auto dead = std::make_unique<fakeMac>(fakeMac::with(clock));
  std::string deadAddr = "127.0.0.1";
  {
    std::lock_guard lk(inside(app).mu);
    inside(app).cfg.peer->port = dead->port();
  }
  dead.reset();
  online(app, deadAddr);
  auto q = app.requestPeer("power", json{{"action", "sleep"}}, true);
  ASSERT_FALSE(q);
  EXPECT_TRUE(isQueued(q.error()));
  auto direct = app.requestPeer("appAction", json::object(), false);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().msg, "Can’t reach the other computer right now");
  EXPECT_FALSE(isQueued(direct.error()));

  // One-way: straight to the outbox, never to the Mac.
  {
    std::lock_guard lk(inside(app).mu);
    inside(app).cfg.peer->port = mac.port();
  }
  online(app, "127.0.0.1", true);
  EXPECT_TRUE(isQueued(app.peerSend("clip", json{{"text", "x"}}).error()));
  EXPECT_EQ(app.requestPeer("trayApps", json::object(), false).error().msg, "Can’t reach the other computer right now");
  EXPECT_TRUE(mac.received().empty());
  // No address at all: the same.
  online(app, "");
  EXPECT_TRUE(isQueued(app.peerSend("gameCurrent", json::object()).error()));

  // The queued messages are signed as they were first tried, and the Mac's
  // next poll takes them all.
  auto polled = decodeInfo(mac.info(pc.port(), "GET")->body);
  ASSERT_TRUE(polled);
  ASSERT_EQ(polled->msgs.size(), 3u);
  EXPECT_EQ(polled->msgs[0].kind, "power");
  for (auto& m : polled->msgs) {
    auto body = base64Decode(m.body);
    ASSERT_TRUE(body);
    EXPECT_TRUE(mac.validMsg(m.kind, m.ts, m.sig, *body)) << m.kind;
  }
  EXPECT_EQ(*base64Decode(polled->msgs[0].body), R"({"action":"sleep"})");
  EXPECT_TRUE(decodeInfo(mac.info(pc.port(), "GET")->body)->msgs.empty());
}

TEST_F(Messages, AFullOutboxOfLiveMessagesIsAnErrorAndDeadOnesMakeRoom) {
  runningAgent pc(clock, &mac, svc);
  App& app = pc.app();
  online(app, "");
  for (int i = 0; i < 50; i++) ASSERT_TRUE(isQueued(app.peerSend("clip", json{{"n", std::to_string(i)}}).error()));
  auto full = app.peerSend("power", json::object());
  ASSERT_FALSE(full);
  EXPECT_FALSE(isQueued(full.error()));
  EXPECT_EQ(full.error().msg, "Can’t reach the other computer right now");
  // Ten minutes later the Mac would refuse them all: they go, the new one stays.
  clock.advance(std::chrono::seconds(600));
  EXPECT_TRUE(isQueued(app.peerSend("power", json::object()).error()));
  std::lock_guard lk(inside(app).mu);
  ASSERT_EQ(inside(app).outbox.size(), 1u);
  EXPECT_EQ(inside(app).outbox[0].kind, "power");
}

TEST_F(Messages, QueuedMessagesFromTheMacRunUnlessTheyFailTheirChecks) {
  runningAgent pc(clock, &mac, svc);
  App& app = pc.app();
  mac.queue("power", json{{"action", "restart"}});
  mac.queue("power", json{{"action", "stale"}}, t0 - 600);  // waited ten minutes
  mac.queue("power", json{{"action", "early"}}, t0 + 599);
  std::vector<peerMsg> msgs = mac.takeQueued();
  msgs.push_back(peerMsg{"power", std::to_string(t0), mac.msgSig("power", std::to_string(t0), "{}"), "%%%"});
  msgs.push_back(peerMsg{"power", std::to_string(t0), "00", base64Encode(R"({"action":"forged"})")});
  app.processMsgs(msgs);
  inside(app).msgTasks.wait();
  std::lock_guard lk(device->mu);
  std::sort(device->calls.begin(), device->calls.end());
  EXPECT_EQ(device->calls, (std::vector<std::string>{"power early", "power restart"}));
}

}  // namespace
}  // namespace kv
