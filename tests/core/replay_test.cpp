#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "core/bodybudget.h"
#include "core/peeraddress.h"
#include "core/replayguard.h"
#include "core/sign.h"
#include "tests/core/app_rig.h"
#include "tests/core/testutil.h"

namespace kv {
namespace {

constexpr long long replayT0 = 1'700'000'000;
const std::string mac = "192.168.1.20", thief = "192.168.1.66";

using use = replayGuard::use;

replayPlace at(const std::string& ip) { return replayPlace::address(*addressBytes(ip)); }

replayPlace conversation(const std::string& ip, std::uint16_t port, std::uint32_t conv, std::uint64_t serial) {
  replayPlace p = at(ip);
  p.k = replayPlace::kind::conversation;
  p.port = port;
  p.conv = conv;
  p.serial = serial;
  return p;
}

TEST(ReplayGuard, ASignatureComesAgainOnlyFromThePlaceOfItsFirstUse) {
  replayGuard g;
  const replayPlace macAt = at(mac), thiefAt = at(thief), mapped = at("::ffff:" + mac), v6 = at("fd00::20"),
                    nowhere{};
  const replayPlace convA = conversation(mac, 50000, 7, 1), convAlater = conversation(mac, 50000, 7, 2),
                    convB = conversation(mac, 50000, 8, 1), convPort = conversation(mac, 50001, 7, 1);
  struct step {
    const char* what;
    const char* label;
    const char* sig;
    replayPlace place;
    long long ts, now;
    bool repeatable;
    use want;
  };
  const step steps[] = {
      {"first use", "stream|", "s1", macAt, replayT0, replayT0, false, use::first},
      {"the Mac's identical request", "stream|", "s1", macAt, replayT0, replayT0, false, use::again},
      {"one spelling of the address", "stream|", "s1", mapped, replayT0, replayT0, false, use::again},
      {"another address", "stream|", "s1", thiefAt, replayT0, replayT0, false, use::refused},
      {"over IPv6", "stream|", "s1", v6, replayT0, replayT0, false, use::refused},
      {"no place", "stream|", "s1", nowhere, replayT0, replayT0, false, use::refused},
      {"a conversation from the Mac's address", "stream|", "s1", convA, replayT0, replayT0, false, use::refused},
      {"a retry 5 s later", "stream|", "s1", macAt, replayT0, replayT0 + 5, false, use::again},
      {"the reuse time's end", "stream|", "s1", macAt, replayT0, replayT0 + 30, false, use::again},
      {"past it", "stream|", "s1", macAt, replayT0, replayT0 + 31, false, use::refused},
      {"still refused elsewhere", "stream|", "s1", thiefAt, replayT0, replayT0 + 600, false, use::refused},
      {"past the window: forgotten (and refused by time anyway)", "stream|", "s1", thiefAt, replayT0, replayT0 + 601,
       false, use::first},
      {"another label is another signature", "drop|", "s1", thiefAt, replayT0, replayT0 + 1, false, use::first},
      {"which is the thief's place now", "drop|", "s1", macAt, replayT0, replayT0 + 1, false, use::refused},
      {"a conversation's first use", "msg|note", "c1", convA, replayT0, replayT0, false, use::first},
      {"the same conversation", "msg|note", "c1", convA, replayT0, replayT0 + 2, false, use::again},
      {"a later conversation with the same source and id", "msg|note", "c1", convAlater, replayT0, replayT0, false,
       use::refused},
      {"another conversation id", "msg|note", "c1", convB, replayT0, replayT0, false, use::refused},
      {"another source port", "msg|note", "c1", convPort, replayT0, replayT0, false, use::refused},
      {"the conversation's address over TCP", "msg|note", "c1", macAt, replayT0, replayT0, false, use::refused},
      {"first seen nowhere", "msg|note", "q1", nowhere, replayT0, replayT0, false, use::first},
      {"nowhere is no place to repeat from", "msg|note", "q1", nowhere, replayT0, replayT0, false, use::refused},
      {"nor is anywhere else", "msg|note", "q1", macAt, replayT0, replayT0, false, use::refused},
      {"a poll", "info|", "i1", macAt, replayT0, replayT0, true, use::first},
      {"may repeat from anywhere; it then changes nothing", "info|", "i1", thiefAt, replayT0, replayT0 + 100, true,
       use::again},
      {"signed late in its window", "stream|", "w1", macAt, replayT0 - 590, replayT0, false, use::first},
      {"repeats to the window's end", "stream|", "w1", macAt, replayT0 - 590, replayT0 + 10, false, use::again},
  };
  for (const auto& s : steps)
    EXPECT_EQ(g.check(s.label, s.sig, s.place, s.ts, 600, s.now, s.repeatable), s.want)
        << s.what << ": " << s.label << s.sig << " at " << s.now - replayT0;
  // The uses are bounded, whatever place they come from.
  EXPECT_EQ(g.check("drop|", "many", macAt, replayT0, 600, replayT0), use::first);
  for (unsigned i = 1; i < replayGuard::maxUses; i++) ASSERT_EQ(g.check("drop|", "many", macAt, replayT0, 600, replayT0), use::again) << i;
  EXPECT_EQ(g.check("drop|", "many", macAt, replayT0, 600, replayT0), use::refused);
  // Entries go once their window has passed.
  EXPECT_EQ(g.check("x|", "late", macAt, replayT0 + 2000, 600, replayT0 + 2000), use::first);
  EXPECT_EQ(g.size(), 1u);
}

TEST(ReplayGuard, AtItsBoundForgetsTheOldestAndRefusesAnythingThatOld) {
  replayGuard g(4);
  const replayPlace p = at(mac);
  for (int i = 0; i < 4; i++) EXPECT_EQ(g.check("m|", "s" + std::to_string(i), p, replayT0 + i, 600, replayT0), use::first);
  // A fifth pushes out the one signed first...
  EXPECT_EQ(g.check("m|", "s4", p, replayT0 + 4, 600, replayT0), use::first);
  EXPECT_EQ(g.size(), 4u);
  // ...which can then not come back, even from its place, nor can anything
  // unseen signed no later than it; newer ones still pass.
  EXPECT_EQ(g.check("m|", "s0", p, replayT0, 600, replayT0), use::refused);
  EXPECT_EQ(g.check("m|", "new-old", p, replayT0, 600, replayT0), use::refused);
  EXPECT_EQ(g.check("m|", "s5", p, replayT0 + 5, 600, replayT0), use::first);
  EXPECT_EQ(g.check("m|", "s3", p, replayT0 + 3, 600, replayT0), use::again);
  EXPECT_EQ(g.check("m|", "s3", at(thief), replayT0 + 3, 600, replayT0), use::refused);
  EXPECT_EQ(g.size(), 4u);
}

TEST(ReplayGuard, OutlivesARestartAndIsSharedWithTheSignInHost) {
  kv::testing::tempDir dir("replay");
  const auto agentFile = dir.path() / "replays.bin", hostFile = dir.path() / "signin-replays.bin";
  const replayFiles agentFiles{agentFile, {hostFile}}, hostFiles{hostFile, {agentFile}};
  const replayPlace macAt = at(mac), thiefAt = at(thief), conv = conversation(mac, 50000, 7, 1);
  {
    replayGuard agent(16, agentFiles);
    EXPECT_EQ(agent.check("stream|", "a", macAt, replayT0, 600, replayT0), use::first);
    EXPECT_EQ(agent.check("stream|", "a", macAt, replayT0, 600, replayT0), use::again);
    EXPECT_EQ(agent.check("stream|", "k", conv, replayT0, 600, replayT0), use::first);
    EXPECT_EQ(agent.check("info|", "i", macAt, replayT0, 600, replayT0, true), use::first);
    EXPECT_EQ(agent.check("drop|", "old", macAt, replayT0 - 700, 600, replayT0 - 700), use::first);  // long gone at the restart
  }
  {
    // The next agent and the sign-in host both remember the place and the
    // time of first use; the info poll is answered again but counts as a
    // repeat.
    replayGuard again(16, agentFiles);
    EXPECT_EQ(again.check("stream|", "a", thiefAt, replayT0, 600, replayT0 + 20), use::refused);
    EXPECT_EQ(again.check("stream|", "a", macAt, replayT0, 600, replayT0 + 20), use::again);
    EXPECT_EQ(again.check("stream|", "a", macAt, replayT0, 600, replayT0 + 31), use::refused);
    // A conversation ended with the process: the same source, id and serial
    // in the next run are another conversation.
    EXPECT_EQ(again.check("stream|", "k", conv, replayT0, 600, replayT0 + 20), use::refused);
    EXPECT_EQ(again.check("info|", "i", thiefAt, replayT0, 600, replayT0 + 30, true), use::again);
    EXPECT_EQ(again.size(), 3u);  // what had expired was left behind
    replayGuard host(16, hostFiles);
    EXPECT_EQ(host.check("stream|", "a", thiefAt, replayT0, 600, replayT0 + 25), use::refused);
    EXPECT_EQ(host.check("stream|", "a", macAt, replayT0, 600, replayT0 + 25), use::again);
    EXPECT_EQ(host.check("stream|", "k", conv, replayT0, 600, replayT0 + 25), use::refused);
    // What the sign-in host lets through, the running agent learns at once.
    EXPECT_EQ(host.check("stream|", "h", macAt, replayT0 + 40, 600, replayT0 + 40), use::first);
    EXPECT_EQ(again.check("stream|", "h", thiefAt, replayT0 + 40, 600, replayT0 + 41), use::refused);
    EXPECT_EQ(again.check("stream|", "h", macAt, replayT0 + 40, 600, replayT0 + 41), use::again);
  }
  // The uses so far last too.
  {
    replayGuard g(16, agentFiles);
    EXPECT_EQ(g.check("drop|", "n", macAt, replayT0 + 50, 600, replayT0 + 50), use::first);
    for (unsigned i = 2; i < replayGuard::maxUses; i++) ASSERT_EQ(g.check("drop|", "n", macAt, replayT0 + 50, 600, replayT0 + 50), use::again);
  }
  {
    replayGuard g(16, agentFiles);
    EXPECT_EQ(g.check("drop|", "n", macAt, replayT0 + 50, 600, replayT0 + 51), use::again);
    EXPECT_EQ(g.check("drop|", "n", macAt, replayT0 + 50, 600, replayT0 + 51), use::refused);
  }
  // A record torn by a crash in the middle of an append is left out; the
  // ones before it still count.
  {
    std::ofstream(agentFile, std::ios::app | std::ios::binary) << std::string(7, 'x');
    replayGuard torn(16, agentFiles);
    EXPECT_EQ(torn.check("stream|", "a", thiefAt, replayT0, 600, replayT0 + 50), use::refused);
    EXPECT_EQ(torn.check("stream|", "b", macAt, replayT0 + 50, 600, replayT0 + 50), use::first);
  }
  // The floor of a full table lasts too.
  {
    std::filesystem::remove(agentFile);
    std::filesystem::remove(hostFile);
    replayGuard full(2, agentFiles);
    for (int i = 0; i < 3; i++) EXPECT_EQ(full.check("m|", "f" + std::to_string(i), macAt, replayT0 + i, 600, replayT0), use::first);
  }
  {
    replayGuard after(2, agentFiles);
    EXPECT_EQ(after.check("m|", "unseen", macAt, replayT0, 600, replayT0 + 1), use::refused);
    EXPECT_EQ(after.check("m|", "f1", thiefAt, replayT0 + 1, 600, replayT0 + 1), use::refused);
    EXPECT_EQ(after.check("m|", "f3", macAt, replayT0 + 3, 600, replayT0 + 1), use::first);
  }
  // A file of the layout before places were kept (digest, signed time, end
  // of the window): nothing signed up to its newest entry passes, from
  // anywhere.
  std::filesystem::remove(agentFile);
  {
    std::string old(16, '\x11');
    for (long long v : {replayT0 + 10, replayT0 + 610})
      for (int i = 0; i < 8; i++) old += static_cast<char>((v >> (8 * i)) & 0xff);
    std::ofstream(agentFile, std::ios::binary) << old;
  }
  replayGuard upgraded(16, agentFiles);
  EXPECT_EQ(upgraded.check("stream|", "before", macAt, replayT0 + 10, 600, replayT0 + 20), use::refused);
  EXPECT_EQ(upgraded.check("stream|", "after", macAt, replayT0 + 11, 600, replayT0 + 20), use::first);
  EXPECT_EQ(upgraded.check("stream|", "after", macAt, replayT0 + 11, 600, replayT0 + 20), use::again);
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
      ASSERT_EQ(g.check("drop|", "s" + std::to_string(i), at(mac), replayT0 + static_cast<long long>(i / 64), 600, replayT0),
                use::first);
      peakDisk = std::max(peakDisk, g.bytesOnDisk());
    }
    EXPECT_EQ(g.size(), bound);
    held = g.bytesHeld();
  }
  EXPECT_LE(peakDisk, 2 * bound * replayGuard::recordSize);
  auto began = std::chrono::steady_clock::now();
  replayGuard g(bound, files);
  EXPECT_EQ(g.check("drop|", "s" + std::to_string(3 * bound - 1), at(thief),
                    replayT0 + static_cast<long long>((3 * bound - 1) / 64), 600, replayT0),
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

TEST(ReplayGuard, EverySignedRouteAndMessageComesAgainOnlyFromItsFirstAddress) {
  rig::appRig r(rig::macPeer({mac}));
  r.clock.setUnixNanos(replayT0 * 1'000'000'000LL);
  App& app = *r.app;
  for (const signedRoute& route :
       {macRoutes::info, macRoutes::stream, macRoutes::file, macRoutes::shell, macRoutes::drop, macRoutes::dragout}) {
    auto first = app.verifyMacRequest(signedFrom(mac, route, replayT0), route, {});
    ASSERT_TRUE(first) << route.label;
    EXPECT_TRUE(first->fresh);
    EXPECT_EQ(first->origin, mac);
    // The Mac's own identical request passes and is no first use; an unsigned
    // field changed makes no new request.
    auto again = signedFrom(mac, route, replayT0);
    again.headers.set("X-TQ-FPS", "060");
    auto m = app.verifyMacRequest(again, route, {});
    ASSERT_TRUE(m) << route.label;
    EXPECT_FALSE(m->fresh);
    for (const std::string& from : {thief, std::string("127.0.0.1"), std::string("::ffff:") + thief}) {
      auto copy = signedFrom(from, route, replayT0);
      copy.headers.set("X-TQ-Window", "0");
      // Only the info poll may come from elsewhere, and then it changes nothing.
      auto c = app.verifyMacRequest(copy, route, {});
      EXPECT_EQ(c.has_value(), route.repeatable) << route.label << " from " << from;
      if (c) {
        EXPECT_FALSE(c->fresh);
      }
    }
  }
  for (const char* kind : {"clip", "clipimg", "openFile"}) {
    httpRequest m;
    m.remoteIP = mac;
    m.headers.set("X-TQ-TS", std::to_string(replayT0));
    m.headers.set("X-TQ-Sig", msgSig(rig::pairKey, kind, std::to_string(replayT0), "{}"));
    EXPECT_TRUE(app.verifyMacMessage(m, kind, "{}")) << kind;
    EXPECT_TRUE(app.verifyMacMessage(m, kind, "{}")) << kind;          // two volume steps in one second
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
