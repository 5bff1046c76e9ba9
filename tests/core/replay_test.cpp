#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "core/bodybudget.h"
#include "core/replayguard.h"
#include "core/sign.h"
#include "tests/core/app_rig.h"
#include "tests/core/testutil.h"

namespace kv {
namespace {

constexpr long long replayT0 = 1'700'000'000;
const std::string mac = "192.168.1.20", thief = "192.168.1.66";

using use = replayGuard::use;

TEST(ReplayGuard, ASignatureIsUsedOnceWhoeverSendsIt) {
  replayGuard g;
  struct step {
    const char* label;
    const char* sig;
    const char* fields;
    long long ts, now;
    bool repeatable;
    use want;
  };
  const step steps[] = {
      {"stream|", "s1", "", replayT0, replayT0, false, use::first},
      {"stream|", "s1", "", replayT0, replayT0, false, use::refused},         // the same request again, from anywhere
      {"stream|", "s1", "1:7", replayT0, replayT0, false, use::first},        // another window under the same signature
      {"stream|", "s1", "1:7", replayT0, replayT0 + 1, false, use::refused},  // that window again
      {"drop|", "s1", "", replayT0, replayT0 + 1, false, use::first},         // another label is another signature
      {"info|", "s1", "", replayT0, replayT0, true, use::first},
      {"info|", "s1", "", replayT0, replayT0 + 1, true, use::again},         // a poll may repeat; it then changes nothing
      {"stream|", "s1", "", replayT0, replayT0 + 600, false, use::refused},  // still inside the window
      {"stream|", "s1", "", replayT0, replayT0 + 601, false, use::first},    // past it: forgotten (and refused by time anyway)
  };
  for (const auto& s : steps)
    EXPECT_EQ(g.check(s.label, s.sig, s.fields, s.ts, 600, s.now, s.repeatable), s.want)
        << s.label << s.sig << " " << s.fields << " at " << s.now - replayT0;
  // Entries go once their window has passed.
  EXPECT_EQ(g.check("x|", "late", {}, replayT0 + 2000, 600, replayT0 + 2000), use::first);
  EXPECT_EQ(g.size(), 1u);
}

TEST(ReplayGuard, AtItsBoundForgetsTheOldestAndRefusesAnythingThatOld) {
  replayGuard g(4);
  for (int i = 0; i < 4; i++) EXPECT_EQ(g.check("m|", "s" + std::to_string(i), {}, replayT0 + i, 600, replayT0), use::first);
  // A fifth pushes out the one signed first...
  EXPECT_EQ(g.check("m|", "s4", {}, replayT0 + 4, 600, replayT0), use::first);
  EXPECT_EQ(g.size(), 4u);
  // ...which can then not come back, nor can anything unseen signed no
  // later than it; newer ones still pass.
  EXPECT_EQ(g.check("m|", "s0", {}, replayT0, 600, replayT0), use::refused);
  EXPECT_EQ(g.check("m|", "new-old", {}, replayT0, 600, replayT0), use::refused);
  EXPECT_EQ(g.check("m|", "s5", {}, replayT0 + 5, 600, replayT0), use::first);
  EXPECT_EQ(g.check("m|", "s3", {}, replayT0 + 3, 600, replayT0), use::refused);
  EXPECT_EQ(g.size(), 4u);
}

TEST(ReplayGuard, OutlivesARestartAndIsSharedWithTheSignInHost) {
  kv::testing::tempDir dir("replay");
  const auto agentFile = dir.path() / "replays.bin", hostFile = dir.path() / "signin-replays.bin";
  const replayFiles agentFiles{agentFile, {hostFile}}, hostFiles{hostFile, {agentFile}};
  {
    replayGuard agent(16, agentFiles);
    EXPECT_EQ(agent.check("stream|", "a", {}, replayT0, 600, replayT0), use::first);
    EXPECT_EQ(agent.check("info|", "i", {}, replayT0, 600, replayT0, true), use::first);
    EXPECT_EQ(agent.check("drop|", "old", {}, replayT0 - 700, 600, replayT0 - 700), use::first);  // long gone at the restart
  }
  {
    // The next agent and the sign-in host both remember; the info poll is
    // answered again but counts as a repeat.
    replayGuard again(16, agentFiles);
    EXPECT_EQ(again.check("stream|", "a", {}, replayT0, 600, replayT0 + 30), use::refused);
    EXPECT_EQ(again.check("info|", "i", {}, replayT0, 600, replayT0 + 30, true), use::again);
    EXPECT_EQ(again.size(), 2u);  // what had expired was left behind
    EXPECT_EQ(again.bytesOnDisk(), 2 * replayGuard::recordSize);
    replayGuard host(16, hostFiles);
    EXPECT_EQ(host.check("stream|", "a", {}, replayT0, 600, replayT0 + 40), use::refused);
    // What the sign-in host lets through, the running agent learns at once.
    EXPECT_EQ(host.check("stream|", "h", {}, replayT0 + 40, 600, replayT0 + 40), use::first);
    EXPECT_EQ(again.check("stream|", "h", {}, replayT0 + 40, 600, replayT0 + 41), use::refused);
  }
  // A record torn by a crash in the middle of an append is left out; the
  // ones before it still count.
  {
    std::ofstream(agentFile, std::ios::app | std::ios::binary) << std::string(7, 'x');
    replayGuard torn(16, agentFiles);
    EXPECT_EQ(torn.check("stream|", "a", {}, replayT0, 600, replayT0 + 50), use::refused);
    EXPECT_EQ(torn.check("stream|", "b", {}, replayT0 + 50, 600, replayT0 + 50), use::first);
  }
  // The floor of a full table lasts too.
  {
    std::filesystem::remove(agentFile);
    std::filesystem::remove(hostFile);
    replayGuard full(2, agentFiles);
    for (int i = 0; i < 3; i++) EXPECT_EQ(full.check("m|", "f" + std::to_string(i), {}, replayT0 + i, 600, replayT0), use::first);
  }
  replayGuard after(2, agentFiles);
  EXPECT_EQ(after.check("m|", "unseen", {}, replayT0, 600, replayT0 + 1), use::refused);
  EXPECT_EQ(after.check("m|", "f1", {}, replayT0 + 1, 600, replayT0 + 1), use::refused);
  EXPECT_EQ(after.check("m|", "f3", {}, replayT0 + 3, 600, replayT0 + 1), use::first);
}

TEST(ReplayGuard, ItsFileStaysBoundedAndARestartIsCheap) {
  kv::testing::tempDir dir("replay-bound");
  const replayFiles files{dir.path() / "replays.bin", {}};
  constexpr std::size_t bound = 16384;
  std::size_t peakDisk = 0, held = 0;
  {
    replayGuard g(bound, files);
    // Three times the bound, each signature once: the table stays at its
    // bound and the file is rewritten before it holds twice as much.
    for (std::size_t i = 0; i < 3 * bound; i++) {
      ASSERT_EQ(g.check("drop|", "s", std::to_string(i), replayT0 + static_cast<long long>(i / 64), 600, replayT0), use::first);
      peakDisk = std::max(peakDisk, g.bytesOnDisk());
    }
    EXPECT_EQ(g.size(), bound);
    held = g.bytesHeld();
  }
  EXPECT_LE(peakDisk, 2 * bound * replayGuard::recordSize);
  auto began = std::chrono::steady_clock::now();
  replayGuard g(bound, files);
  EXPECT_EQ(
      g.check("drop|", "s", std::to_string(3 * bound - 1), replayT0 + static_cast<long long>((3 * bound - 1) / 64), 600, replayT0),
      use::refused);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  EXPECT_EQ(g.size(), bound);
  // Shown for the record, never asserted on time.
  std::printf(
      "replay guard at its bound of %zu: about %zu KiB in memory, at most %zu KiB on disk, %zu KiB after a "
      "restart, which took %lld ms\n",
      bound, held / 1024, peakDisk / 1024, g.bytesOnDisk() / 1024, static_cast<long long>(took.count()));
}

TEST(ReplayGuard, NewestKeepsItemsInTheirOrder) {
  replayGuard g;
  EXPECT_TRUE(g.newest("clip", replayT0));
  EXPECT_TRUE(g.newest("clip", replayT0));  // two copies in the same second
  EXPECT_TRUE(g.newest("clip", replayT0 + 5));
  EXPECT_FALSE(g.newest("clip", replayT0 + 4));
  EXPECT_TRUE(g.newest("clipimg", replayT0 + 1));  // each kind on its own
}

// ---- Through the App's one check.

httpRequest signedFrom(const std::string& ip, const signedRoute& route, long long ts) {
  httpRequest r;
  r.remoteIP = ip;
  r.headers.set("X-TQ-TS", std::to_string(ts));
  r.headers.set("X-TQ-Sig", sign(rig::pairKey, std::string(route.label) + std::to_string(ts)));
  return r;
}

TEST(ReplayGuard, EverySignedRouteAndMessageIsUsedOnceFromAnyAddress) {
  rig::appRig r(rig::macPeer({mac}));
  r.clock.setUnixNanos(replayT0 * 1'000'000'000LL);
  App& app = *r.app;
  for (const signedRoute& route :
       {macRoutes::info, macRoutes::stream, macRoutes::file, macRoutes::shell, macRoutes::drop, macRoutes::dragout}) {
    auto first = app.verifyMacRequest(signedFrom(mac, route, replayT0), route, {});
    ASSERT_TRUE(first) << route.label;
    EXPECT_TRUE(first->fresh);
    EXPECT_EQ(first->origin, mac);
    for (const std::string& from : {mac, thief, std::string("127.0.0.1")}) {
      auto again = app.verifyMacRequest(signedFrom(from, route, replayT0), route, {});
      // Only the info poll may come again, and then it changes nothing.
      EXPECT_EQ(again.has_value(), route.repeatable) << route.label << " from " << from;
      if (again) {
        EXPECT_FALSE(again->fresh);
      }
    }
    // The request's own fields tell apart what the Mac signs alike.
    EXPECT_TRUE(app.verifyMacRequest(signedFrom(mac, route, replayT0), route, {}, {"7"})) << route.label;
    EXPECT_TRUE(app.verifyMacRequest(signedFrom(mac, route, replayT0), route, {}, {"8"})) << route.label;
    EXPECT_EQ(app.verifyMacRequest(signedFrom(thief, route, replayT0), route, {}, {"8"}).has_value(), route.repeatable);
    // Fields are joined so that no two lists read alike.
    EXPECT_TRUE(app.verifyMacRequest(signedFrom(mac, route, replayT0), route, {}, {"7", ""})) << route.label;
  }
  for (const char* kind : {"clip", "clipimg", "openFile"}) {
    httpRequest m;
    m.remoteIP = mac;
    m.headers.set("X-TQ-TS", std::to_string(replayT0));
    m.headers.set("X-TQ-Sig", msgSig(rig::pairKey, kind, std::to_string(replayT0), "{}"));
    EXPECT_TRUE(app.verifyMacMessage(m, kind, "{}")) << kind;
    EXPECT_FALSE(app.verifyMacMessage(m, kind, "{}")) << kind;
    EXPECT_FALSE(app.verifyMacMessage(m, kind, "{\"x\":1}")) << kind;  // the body is signed
    m.remoteIP = thief;
    EXPECT_FALSE(app.verifyMacMessage(m, kind, "{}")) << kind;
  }
}

TEST(ReplayGuard, AFastLinkRequestNeverSpeaksForTheAddressOfItsDatagrams) {
  rig::appRig r(rig::macPeer({mac}));
  r.clock.setUnixNanos(replayT0 * 1'000'000'000LL);
  auto m = r.app->verifyMacRequest(signedFrom("127.0.0.1", macRoutes::stream, replayT0), macRoutes::stream, {});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->origin, "127.0.0.1");
}

class countedBody final : public httpExchange {
 public:
  explicit countedBody(std::string b) : body_(std::move(b)) {}
  std::unique_ptr<netConn> takeOver() override { return nullptr; }
  result<std::string> readBody(size_t max) override {
    reads++;
    if (body_.size() > max) return fail("http: request body too large");
    return body_;
  }
  int reads = 0;

 private:
  std::string body_;
};

TEST(ReplayGuard, AReplayedInfoLeavesThePeerRecordAlone) {
  rig::appRig r(rig::macPeer({mac}));
  r.clock.setUnixNanos(replayT0 * 1'000'000'000LL);
  App& app = *r.app;
  const std::string ts = std::to_string(replayT0);
  httpRequest get;
  get.method = "GET";
  get.path = "/v1/info";
  get.remoteIP = "10.0.0.7";  // the Mac, on another of its addresses
  get.headers.set("X-TQ-TS", ts);
  get.headers.set("X-TQ-Sig", sign(rig::pairKey, std::string(labels::info) + ts));
  countedBody none("");
  EXPECT_EQ(app.hInfo(get, none).status, 200);
  const auto hosts = app.snapshot().cfg.peer->hosts;
  ASSERT_EQ(hosts.front(), "10.0.0.7");
  // The same bytes from the hostile device, or the Mac's own second copy,
  // are answered but say nothing new and take no queued message.
  ASSERT_TRUE(app.queueForPeer(peerMsg{"note", ts, "sig", "e30="}));
  for (const std::string& from : {thief, std::string("10.0.0.7")}) {
    get.remoteIP = from;
    auto a = app.hInfo(get, none);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.find("\"msgs\""), std::string::npos) << a.body;
  }
  EXPECT_EQ(app.snapshot().cfg.peer->hosts, hosts);
  EXPECT_EQ(app.takeOutbox().size(), 1u);
}

// ---- Bodies read before their signature.

TEST(UnverifiedBodies, OneBudgetAndOneLargeBodyPerAddress) {
  bodyBudget b(bodyBudget::limits{.total = 100, .others = 60, .large = 10});
  auto a1 = b.take("a", 40, false);
  ASSERT_TRUE(a1);
  EXPECT_FALSE(b.take("a", 11, false));  // a second large one from the same address
  EXPECT_TRUE(b.take("a", 5, false));    // small ones are held only to the budget
  EXPECT_FALSE(b.take("b", 30, false));  // strangers' share: 40 + 30 > 60
  auto c = b.take("c", 20, false);
  ASSERT_TRUE(c);
  auto m = b.take(mac, 40, true);  // the Mac may use what strangers may not
  ASSERT_TRUE(m);
  EXPECT_EQ(b.held(), 100u);
  EXPECT_FALSE(b.take(mac, 1, true));
  a1->release();
  EXPECT_EQ(b.held(), 60u);
  EXPECT_TRUE(b.take("a", 11, false));  // once given back, the next may come
}

TEST(UnverifiedBodies, HeadersThatAlreadyFailLeaveTheBodyUnread) {
  struct c {
    const char* what;
    std::string ts, sig;
    unreadBody want;
  };
  const std::string good(64, 'a');
  const c cases[] = {
      {"no time", "", good, unreadBody::refused},
      {"time out of the window", std::to_string(replayT0 - 600), good, unreadBody::refused},
      {"short signature", std::to_string(replayT0), std::string(63, 'a'), unreadBody::refused},
      {"upper-case signature", std::to_string(replayT0), std::string(64, 'A'), unreadBody::refused},
  };
  for (const auto& k : cases) {
    httpRequest req;
    req.remoteIP = thief;
    if (!k.ts.empty()) req.headers.set("X-TQ-TS", k.ts);
    req.headers.set("X-TQ-Sig", k.sig);
    countedBody ex("body");
    auto r = readUnverified(ex, req, thief, false, 1 << 20, replayT0, 600, false);
    EXPECT_FALSE(r.body) << k.what;
    EXPECT_EQ(r.why, k.want) << k.what;
    EXPECT_EQ(ex.reads, 0) << k.what;
  }
  httpRequest ok;
  ok.headers.set("X-TQ-TS", std::to_string(replayT0 + 599));
  ok.headers.set("X-TQ-Sig", good);
  ok.headers.set("Content-Length", "4");
  countedBody ex("body");
  auto r = readUnverified(ex, ok, thief, false, 1 << 20, replayT0, 600, false);
  ASSERT_TRUE(r.body);
  EXPECT_EQ(*r.body, "body");
  EXPECT_EQ(unverifiedBodies().held(), 4u);  // held until the signature is checked
  r.held.release();
  EXPECT_EQ(unverifiedBodies().held(), 0u);
}

}  // namespace
}  // namespace kv
