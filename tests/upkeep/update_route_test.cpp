// The peer route through which the paired Mac fetches a package, served by
// a real App's peer server.
#include <gtest/gtest.h>

#include "core/accountapi.h"
#include "core/app.h"
#include "tests/support/fake_account.h"
#include "tests/support/fake_mac.h"
#include "tests/support/test_release.h"
#include "tests/upkeep/update_rig.h"
#include "upkeep/updates.h"

namespace kv {
namespace {

using test::fakeMac;
using test::runningAgent;
using test::tempFolder;

class routeUnderTest final : public upkeepServiceNotBuilt {
 public:
  explicit routeUnderTest(std::shared_ptr<updates> u) : u_(std::move(u)) {}
  httpResponse hUpdateArtifact(App& app, httpRequest& req, httpExchange& ex) override {
    appUpdatePeer p(app);
    return u_->hUpdateArtifact(p, req, ex);
  }

 private:
  std::shared_ptr<updates> u_;
};

constexpr long long t0 = 1'700'000'000;

struct routeRig {
  fakeClock clock;
  tempFolder settings, program;
  test::fakeAccount svc;
  test::testSigner key;
  fakeMac mac{fakeMac::with(clock)};
  std::shared_ptr<updates> u;
  std::unique_ptr<runningAgent> pc;

  explicit routeRig(bool paired = true) {
    clock.setUnixNanos(t0 * 1'000'000'000LL);
    u = std::make_shared<updates>(
        test::envOf(settings.path, program.path, {.base = svc.base(), .publicKey = key.publicKey()}, &clock));
    peerServices h;
    h.upkeep = std::make_shared<routeUnderTest>(u);
    pc = std::make_unique<runningAgent>(clock, paired ? &mac : nullptr, h);
  }
  void manifest(const std::string& release) {
    std::string body = json{{"manifest", release}, {"sig", base64Encode(key.sign(release))}}.dump();
    svc.answerRaw(accountPaths::updatesStable,
                  [body](const httpRequest&) { return httpResponse::jsonText(200, body); });
  }
  // GET /v1/update/windows-amd64 for version, signed as the Mac signs it.
  result<httpClientResponse> fetch(const std::string& version, long long ts = t0, std::string method = "GET",
                                   std::vector<std::pair<std::string, std::string>> extra = {},
                                   std::optional<std::string> sig = std::nullopt) {
    std::string t = std::to_string(ts);
    extra.emplace_back("X-TQ-Version", version);
    return mac.send(pc->port(),
                    fakeMac::make(method, "/v1/update/windows-amd64", "", t,
                                  sig ? *sig : mac.msgSig("updateArtifact", t, "windows-amd64|" + version), extra));
  }
};

TEST(UpdateRoute, RefusesWhatThePairedMacDidNotSign) {
  routeRig r;
  test::publish(r.program.path, "1.4.0", "old but published");
  struct c {
    const char* name;
    long long ts;
    std::string method;
    std::optional<std::string> sig;
  };
  for (auto& k : std::vector<c>{{"not GET", t0, "POST", std::nullopt},
                                {"601 s old", t0 - 601, "GET", std::nullopt},
                                {"601 s ahead", t0 + 601, "GET", std::nullopt},
                                {"bad signature", t0, "GET", std::string(64, '0')}}) {
    SCOPED_TRACE(k.name);
    auto got = r.fetch("1.4.0", k.ts, k.method, {}, k.sig);
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(got->status, 401);
    EXPECT_EQ(got->body, "unauthorized\n");
  }
  auto inside = r.fetch("1.4.0", t0 - 599);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->status, 200);

  routeRig unpaired(false);
  test::publish(unpaired.program.path, "1.4.0", "x");
  auto got = unpaired.fetch("1.4.0");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 401);
}

TEST(UpdateRoute, ServesThePublishedFileWholeAndByRange) {
  routeRig r;
  std::string pkg;
  for (int i = 0; i < 100000; i++) pkg += static_cast<char>('a' + i % 26);
  test::publish(r.program.path, "1.4.0", pkg);  // older than ours, still served
  auto whole = r.fetch("1.4.0");
  ASSERT_TRUE(whole) << whole.error().msg;
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, pkg);
  EXPECT_EQ(whole->headers.get("Content-Length"), std::to_string(pkg.size()));

  auto part = r.fetch("1.4.0", t0, "GET", {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, pkg.substr(10, 10));
  EXPECT_EQ(part->headers.get("Content-Range"), "bytes 10-19/100000");
  // The Mac's retry of the same range under the same signature, from where
  // it came, is served again (a copy from anywhere else is refused by the
  // replay guard).
  auto again = r.fetch("1.4.0", t0, "GET", {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 206);
  EXPECT_EQ(again->body, pkg.substr(10, 10));

  auto tail = r.fetch("1.4.0", t0, "GET", {{"Range", "bytes=-5"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 206);
  EXPECT_EQ(tail->body, pkg.substr(pkg.size() - 5));

  auto past = r.fetch("1.4.0", t0, "GET", {{"Range", "bytes=100000-"}});
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 416);

  auto unchanged = r.fetch("1.4.0", t0, "GET", {{"If-Modified-Since", whole->headers.get("Last-Modified")}});
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->status, 304);
  EXPECT_EQ(unchanged->body, "");

  // Another version than the published one goes to the service, which has none.
  auto other = r.fetch("1.5.0");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, "404 page not found\n");
}

TEST(UpdateRoute, ProxiesTheServicesDownload) {
  routeRig r;
  std::string pkg(700000, 'z');
  r.manifest(test::releaseText("1.5.0", "Kelvara.exe", sha256Hex(pkg)));
  r.svc.answerRaw("/dl/Kelvara.exe", [pkg](const httpRequest&) {
    httpResponse a;
    a.body = pkg;
    return a;
  });
  auto got = r.fetch("1.5.0");
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->headers.get("Content-Length"), "700000");
  EXPECT_EQ(got->body, pkg);

  // A version the manifest does not have.
  auto other = r.fetch("1.6.0");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  // The download answers another status (each fetch signed anew, as the Mac
  // signs each request when it sends it).
  r.svc.answerRaw("/dl/Kelvara.exe", [](const httpRequest&) { return httpResponse::text(403, "no"); });
  auto refused = r.fetch("1.5.0", t0 + 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 404);

  // The download cannot be reached (its redirect points nowhere).
  r.svc.answerRaw("/dl/Kelvara.exe", [](const httpRequest&) {
    httpResponse a = httpResponse::text(302, "");
    a.headers.set("Location", "http://127.0.0.1:1/dl/Kelvara.exe");
    return a;
  });
  auto gone = r.fetch("1.5.0", t0 + 2);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 502);
  EXPECT_EQ(gone->body, "update server unreachable\n");
}

}  // namespace
}  // namespace kv
