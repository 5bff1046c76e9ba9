#include <gtest/gtest.h>

#include "core/sign.h"
#include "tests/core/app_rig.h"

namespace kv {
namespace {

constexpr long long t0 = 1'700'000'000;

// A request signed the way the Mac signs one: the label, the time and each
// field after a "|".
httpRequest signedRequest(const signedRoute& route, long long ts, const std::vector<std::string>& fields,
                          const std::string& key = rig::pairKey) {
  httpRequest r;
  r.remoteIP = "192.168.1.20";
  std::string text = std::string(route.label) + std::to_string(ts);
  for (const auto& f : fields) text += "|" + f;
  r.headers.set("X-TQ-TS", std::to_string(ts));
  r.headers.set("X-TQ-Sig", sign(key, text));
  return r;
}

TEST(MacRequest, OneCheckForEverySignedRoute) {
  rig::appRig r(rig::macPeer({"192.168.1.20"}));
  r.clock.setUnixNanos(t0 * 1'000'000'000LL);
  App& app = *r.app;
  for (const signedRoute& route :
       {macRoutes::info, macRoutes::stream, macRoutes::file, macRoutes::shell, macRoutes::drop, macRoutes::dragout}) {
    const std::string what(route.label);
    const long long w = route.window;
    // Both bounds of the window pass; one second past either does not.
    for (long long ts : {t0, t0 - w, t0 + w}) {
      auto m = app.verifyMacRequest(signedRequest(route, ts, {"n1", "a b"}), route, {"n1", "a b"});
      ASSERT_TRUE(m) << what << " at " << ts - t0;
      EXPECT_EQ(m->key, rig::pairKey);
      EXPECT_EQ(m->peerName, "Studio");
      EXPECT_EQ(m->from, "192.168.1.20");
      EXPECT_EQ(m->ts, ts);
      EXPECT_EQ(m->now, t0);
    }
    for (long long ts : {t0 - w - 1, t0 + w + 1})
      EXPECT_FALSE(app.verifyMacRequest(signedRequest(route, ts, {}), route, {})) << what << " at " << ts - t0;
    // The fields are part of what is signed, in their order.
    EXPECT_FALSE(app.verifyMacRequest(signedRequest(route, t0, {"n1", "a b"}), route, {"a b", "n1"})) << what;
    EXPECT_FALSE(app.verifyMacRequest(signedRequest(route, t0, {"n1"}), route, {"n1", ""})) << what;
    EXPECT_FALSE(app.verifyMacRequest(signedRequest(route, t0, {}, std::string(64, 'b')), route, {})) << what;
  }
  // Another route's label never passes.
  EXPECT_FALSE(app.verifyMacRequest(signedRequest(macRoutes::drop, t0, {}), macRoutes::stream, {}));
  // No signature or no time.
  httpRequest bare = signedRequest(macRoutes::drop, t0, {});
  bare.headers.set("X-TQ-Sig", "");
  EXPECT_FALSE(app.verifyMacRequest(bare, macRoutes::drop, {}));
  bare = signedRequest(macRoutes::drop, t0, {});
  bare.headers.set("X-TQ-TS", "");
  EXPECT_FALSE(app.verifyMacRequest(bare, macRoutes::drop, {}));
}

TEST(MacRequest, NothingPassesWhileNoMacIsPaired) {
  rig::appRig r;
  r.clock.setUnixNanos(t0 * 1'000'000'000LL);
  // Signed with the key a Mac had, or with the empty key.
  EXPECT_FALSE(r.app->verifyMacRequest(signedRequest(macRoutes::stream, t0, {}), macRoutes::stream, {}));
  EXPECT_FALSE(r.app->verifyMacRequest(signedRequest(macRoutes::stream, t0, {}, ""), macRoutes::stream, {}));
}

}  // namespace
}  // namespace kv
