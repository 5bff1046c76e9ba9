#include <gtest/gtest.h>

#include "core/bodybudget.h"
#include "core/replayguard.h"
#include "core/sign.h"
#include "tests/core/app_rig.h"

namespace kv {
namespace {

constexpr long long t0 = 1'700'000'000;
const std::string mac = "192.168.1.20", thief = "192.168.1.66";

using use = replayGuard::use;

TEST(ReplayGuard, ASignatureStaysWithTheAddressThatFirstUsedItForItsWindow) {
  replayGuard g;
  struct step {
    const char* label;
    const char* sig;
    long long ts, now;
    const std::string& from;
    use want;
  };
  const step steps[] = {
      {"info|", "s1", t0, t0, mac, use::first},
      {"info|", "s1", t0, t0, mac, use::again},            // the Mac's own parallel requests
      {"info|", "s1", t0, t0 + 1, thief, use::refused},    // the same bytes from elsewhere
      {"drop|", "s1", t0, t0 + 1, thief, use::first},      // another label is another signature
      {"info|", "s1", t0, t0 + 600, thief, use::refused},  // still inside the window
      {"info|", "s1", t0, t0 + 601, thief, use::first},    // past it: forgotten (and refused by time anyway)
  };
  for (const auto& s : steps)
    EXPECT_EQ(g.check(s.label, s.sig, s.ts, 600, s.from, s.now), s.want) << s.label << s.sig << " at " << s.now - t0;
  // Entries go once their window has passed.
  EXPECT_EQ(g.check("x|", "late", t0 + 2000, 600, mac, t0 + 2000), use::first);
  EXPECT_EQ(g.size(), 1u);
}

TEST(ReplayGuard, AtItsBoundForgetsTheOldestAndRefusesAnythingThatOld) {
  replayGuard g(4);
  for (int i = 0; i < 4; i++) EXPECT_EQ(g.check("m|", "s" + std::to_string(i), t0 + i, 600, mac, t0), use::first);
  // A fifth pushes out the one signed first...
  EXPECT_EQ(g.check("m|", "s4", t0 + 4, 600, mac, t0), use::first);
  EXPECT_EQ(g.size(), 4u);
  // ...which can then not come back from anywhere, nor can anything unseen
  // signed no later than it; newer ones still pass.
  EXPECT_EQ(g.check("m|", "s0", t0, 600, thief, t0), use::refused);
  EXPECT_EQ(g.check("m|", "new-old", t0, 600, mac, t0), use::refused);
  EXPECT_EQ(g.check("m|", "s5", t0 + 5, 600, mac, t0), use::first);
  EXPECT_EQ(g.check("m|", "s3", t0 + 3, 600, thief, t0), use::refused);
  EXPECT_EQ(g.size(), 4u);
}

TEST(ReplayGuard, NewestKeepsItemsInTheirOrder) {
  replayGuard g;
  EXPECT_TRUE(g.newest("clip", t0));
  EXPECT_TRUE(g.newest("clip", t0));  // two copies in the same second
  EXPECT_TRUE(g.newest("clip", t0 + 5));
  EXPECT_FALSE(g.newest("clip", t0 + 4));
  EXPECT_TRUE(g.newest("clipimg", t0 + 1));  // each kind on its own
}

// ---- Through the App's one check.

httpRequest signedFrom(const std::string& ip, const signedRoute& route, long long ts) {
  httpRequest r;
  r.remoteIP = ip;
  r.headers.set("X-TQ-TS", std::to_string(ts));
  r.headers.set("X-TQ-Sig", sign(rig::pairKey, std::string(route.label) + std::to_string(ts)));
  return r;
}

TEST(ReplayGuard, EverySignedRouteAndMessageRefusesACopyFromAnotherAddress) {
  rig::appRig r(rig::macPeer({mac}));
  r.clock.setUnixNanos(t0 * 1'000'000'000LL);
  App& app = *r.app;
  for (const signedRoute& route :
       {macRoutes::info, macRoutes::stream, macRoutes::file, macRoutes::shell, macRoutes::drop, macRoutes::dragout}) {
    auto first = app.verifyMacRequest(signedFrom(mac, route, t0), route, {});
    ASSERT_TRUE(first) << route.label;
    EXPECT_TRUE(first->fresh);
    EXPECT_EQ(first->origin, mac);
    auto again = app.verifyMacRequest(signedFrom(mac, route, t0), route, {});
    ASSERT_TRUE(again) << route.label;
    EXPECT_FALSE(again->fresh);
    EXPECT_FALSE(app.verifyMacRequest(signedFrom(thief, route, t0), route, {})) << route.label;
  }
  for (const char* kind : {"clip", "clipimg", "openFile"}) {
    httpRequest m;
    m.remoteIP = mac;
    m.headers.set("X-TQ-TS", std::to_string(t0));
    m.headers.set("X-TQ-Sig", msgSig(rig::pairKey, kind, std::to_string(t0), "{}"));
    EXPECT_TRUE(app.verifyMacMessage(m, kind, "{}")) << kind;
    EXPECT_TRUE(app.verifyMacMessage(m, kind, "{}")) << kind;
    EXPECT_FALSE(app.verifyMacMessage(m, kind, "{\"x\":1}")) << kind;  // the body is signed
    m.remoteIP = thief;
    EXPECT_FALSE(app.verifyMacMessage(m, kind, "{}")) << kind;
  }
}

class bodyExchange final : public httpExchange {
 public:
  explicit bodyExchange(std::string b) : body_(std::move(b)) {}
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
  r.clock.setUnixNanos(t0 * 1'000'000'000LL);
  App& app = *r.app;
  const std::string ts = std::to_string(t0);
  httpRequest get;
  get.method = "GET";
  get.path = "/v1/info";
  get.remoteIP = "10.0.0.7";  // the Mac, on another of its addresses
  get.headers.set("X-TQ-TS", ts);
  get.headers.set("X-TQ-Sig", sign(rig::pairKey, std::string(labels::info) + ts));
  bodyExchange none("");
  EXPECT_EQ(app.hInfo(get, none).status, 200);
  const auto hosts = app.snapshot().cfg.peer->hosts;
  ASSERT_EQ(hosts.front(), "10.0.0.7");
  // The same bytes from the hostile device: refused, and nothing moves.
  get.remoteIP = thief;
  EXPECT_EQ(app.hInfo(get, none).status, 401);
  // The Mac's own second copy is answered but says nothing new.
  get.remoteIP = "10.0.0.7";
  EXPECT_EQ(app.hInfo(get, none).status, 200);
  EXPECT_EQ(app.snapshot().cfg.peer->hosts, hosts);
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
      {"time out of the window", std::to_string(t0 - 600), good, unreadBody::refused},
      {"short signature", std::to_string(t0), std::string(63, 'a'), unreadBody::refused},
      {"upper-case signature", std::to_string(t0), std::string(64, 'A'), unreadBody::refused},
  };
  for (const auto& k : cases) {
    httpRequest req;
    req.remoteIP = thief;
    if (!k.ts.empty()) req.headers.set("X-TQ-TS", k.ts);
    req.headers.set("X-TQ-Sig", k.sig);
    bodyExchange ex("body");
    auto r = readUnverified(ex, req, thief, false, 1 << 20, t0, 600, false);
    EXPECT_FALSE(r.body) << k.what;
    EXPECT_EQ(r.why, k.want) << k.what;
    EXPECT_EQ(ex.reads, 0) << k.what;
  }
  httpRequest ok;
  ok.headers.set("X-TQ-TS", std::to_string(t0 + 599));
  ok.headers.set("X-TQ-Sig", good);
  ok.headers.set("Content-Length", "4");
  bodyExchange ex("body");
  auto r = readUnverified(ex, ok, thief, false, 1 << 20, t0, 600, false);
  ASSERT_TRUE(r.body);
  EXPECT_EQ(*r.body, "body");
  EXPECT_EQ(unverifiedBodies().held(), 4u);  // held until the signature is checked
  r.held.release();
  EXPECT_EQ(unverifiedBodies().held(), 0u);
}

}  // namespace
}  // namespace kv
