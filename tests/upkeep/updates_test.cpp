#include "upkeep/updates.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/http_body.h"
#include "base/log.h"
#include "core/accountapi.h"
#include "core/app.h"
#include "tests/support/fake_account.h"
#include "tests/support/fake_mac.h"
#include "tests/support/instant_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_release.h"
#include "tests/upkeep/update_rig.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::fakeUpdatePeer;
using test::publish;
using test::readAll;
using test::tempFolder;

TEST(NewerRelease, Versions) {
  struct c {
    const char* v;
    bool newer;
  };
  for (auto [v, newer] : std::vector<c>{{"1.4.90", true},
                                        {"1.5.0", true},
                                        {"10.0.0", true},
                                        {"1.4.89", false},
                                        {"1.4.9", false},
                                        {"0.0.0", false},
                                        {"2.0", false},
                                        {"1.4.89.1", false},
                                        {"1.04.90", false},
                                        {"1.4.-1", false},
                                        {"1.4.90 ", false},
                                        {"1.4.+90", false},
                                        {"1..90", false},
                                        {"2.0.99999999999999999999", false},
                                        {"", false}})
    EXPECT_EQ(newerRelease(v), newer) << v;
}

TEST(FileFromRelease, OnlyAPlainRegularFileBesideTheRelease) {
  tempFolder t;
  test::writeBytes(t.path / "x.exe", "x");
  test::writeBytes(t.path / "sub" / "x.exe", "x");
  fs::create_directories(t.path / "folder.exe");
  std::error_code ec;
  fs::create_symlink(t.path / "x.exe", t.path / "link.exe", ec);
  bool haveLink = !ec;
  auto with = [](const std::string& name) { return artifactMap{{ownPlatform, {name, "ab"}}}; };
  EXPECT_EQ(fileFromRelease(t.path, with("x.exe"), ownPlatform), t.path / "x.exe");
  for (const char* bad : {"..\\x.exe", "sub/x.exe", "sub\\x.exe", "C:x.exe", "CON.exe", "x.exe.", "folder.exe",
                          "missing.exe", "", ".", ".."})
    EXPECT_EQ(fileFromRelease(t.path, with(bad), ownPlatform), fs::path()) << bad;
  if (haveLink) {
    EXPECT_EQ(fileFromRelease(t.path, with("link.exe"), ownPlatform), fs::path());
  }
  EXPECT_EQ(fileFromRelease(t.path, with("x.exe"), "windows-arm64"), fs::path());
  EXPECT_EQ(fileFromRelease(fs::path(), with("x.exe"), ownPlatform), fs::path());
}

TEST(PublishedRelease, SettingsFolderFirstWhenItHasAVersion) {
  tempFolder settings, program;
  updates u(test::envOf(settings.path, program.path));
  EXPECT_EQ(u.readPublishedRelease().version, "");
  publish(program.path, "1.5.0", "program's");
  EXPECT_EQ(u.readPublishedRelease().version, "1.5.0");
  for (const char* passedOver : {R"({"version":""})", "not json", R"({"artifacts":{}})"}) {
    test::writeBytes(settings.path / "updates" / "release.json", passedOver);
    auto r = u.readPublishedRelease();
    EXPECT_EQ(r.version, "1.5.0") << passedOver;
    EXPECT_EQ(r.folder, program.path / "updates");
  }
  publish(settings.path, "1.4.0", "settings'");
  auto r = u.readPublishedRelease();
  EXPECT_EQ(r.version, "1.4.0");
  EXPECT_EQ(r.folder, settings.path / "updates");
}

TEST(PublishedRelease, KeysInAnyCaseAreOffered) {
  tempFolder settings, program;
  updates u(test::envOf(settings.path, program.path));
  fakeUpdatePeer peer;
  peer.online = false;
  test::writeBytes(program.path / "updates" / "Kelvara.exe", "published");
  test::writeBytes(program.path / "updates" / "release.json",
                   R"({"Version":"1.6.0","ARTIFACTS":{"windows-amd64":{"File":"Kelvara.exe","SHA256":")" +
                       sha256Hex("published") + R"("}}})");
  EXPECT_EQ(u.readPublishedRelease().version, "1.6.0");
  auto got = u.openUpdate(peer);
  ASSERT_TRUE(got) << got.error().msg;
  ASSERT_TRUE(got->stream);
  EXPECT_EQ(got->version, "1.6.0");
  EXPECT_EQ(readAll(*got->stream), "published");
  EXPECT_EQ(u.releaseForPeer().Version, "1.6.0");
}

// The account service with a manifest signed by a key of the test's own.
struct signedService {
  test::fakeAccount svc;
  test::testSigner key;
  void manifest(const std::string& release) {
    std::string body = json{{"manifest", release}, {"sig", base64Encode(key.sign(release))}}.dump();
    svc.answerRaw(accountPaths::updatesStable,
                  [body](const httpRequest&) { return httpResponse::jsonText(200, body); });
  }
  void download(const std::string& file, const std::string& bytes) {
    svc.answerRaw(std::string(accountPaths::download) + file, [bytes](const httpRequest&) {
      httpResponse r;
      r.body = bytes;
      r.headers.set("Content-Type", "application/octet-stream");
      return r;
    });
  }
  releaseCheck check() { return {.base = svc.base(), .publicKey = key.publicKey()}; }
};

TEST(OpenUpdate, SourcesInTheirOrder) {
  tempFolder settings, program;
  signedService s;
  fakeUpdatePeer peer;
  peer.online = false;
  updates u(test::envOf(settings.path, program.path, s.check()));

  // The account service's newer release, its package read as it comes.
  std::string pkg(300000, 'p');
  s.manifest(test::releaseText("1.5.0", "Kelvara 1.5.exe", sha256Hex(pkg)));
  s.download("Kelvara 1.5.exe", pkg);  // asked for as "Kelvara%201.5.exe"
  auto got = u.openUpdate(peer);
  ASSERT_TRUE(got) << got.error().msg;
  ASSERT_TRUE(got->stream);
  EXPECT_EQ(got->version, "1.5.0");
  EXPECT_EQ(readAll(*got->stream), pkg);

  // A published release that is not newer is passed over, yet offered to the Mac.
  publish(program.path, "1.4.89", "same version");
  got = u.openUpdate(peer);
  ASSERT_TRUE(got && got->stream);
  EXPECT_EQ(got->version, "1.5.0");
  EXPECT_EQ(u.releaseForPeer().Version, "1.4.89");

  // A newer published one wins over the service.
  publish(program.path, "1.6.0", "published");
  got = u.openUpdate(peer);
  ASSERT_TRUE(got && got->stream);
  EXPECT_EQ(got->version, "1.6.0");
  EXPECT_EQ(readAll(*got->stream), "published");
}

TEST(OpenUpdate, AnOlderSignedManifestIsNoUpdateAndNothingIsAnnounced) {
  tempFolder settings, program;
  signedService s;
  s.manifest(test::releaseText("1.4.88", "Kelvara.exe", std::string(64, 'a')));
  fakeUpdatePeer peer;
  peer.online = false;
  kv::testing::instantClock clock;
  int sleeps = 0;
  clock.onSleep = [&] { ++sleeps; };
  updates u(test::envOf(settings.path, program.path, s.check(), &clock));
  auto got = u.openUpdate(peer);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->stream);
  EXPECT_EQ(u.releaseForPeer().Version, "1.4.88");
  std::stop_source stop;
  clock.onSleep = [&] {
    if (++sleeps >= 3) stop.request_stop();
  };
  int installs = 0;
  u.updateLoop([&]() -> result<std::string> { return ++installs, std::string(); }, stop.get_token());
  EXPECT_EQ(installs, 0);
  EXPECT_EQ(u.availableUpdate(), "");
}

TEST(OpenUpdate, AnUnreachableServiceIsLoggedAndThePeerAskedNext) {
  tempFolder settings, program;
  test::logCapture logs(test::logCapture::startingWith("server update: "));
  fakeUpdatePeer peer;
  updates u(
      test::envOf(settings.path, program.path, {.base = "http://127.0.0.1:1", .publicKey = std::string(32, 'k')}));
  auto got = u.openUpdate(peer);
  ASSERT_TRUE(got);  // the peer's failed request is no error
  EXPECT_FALSE(got->stream);
  EXPECT_TRUE(logs.has("server update: "));
  EXPECT_EQ(peer.asked, 1);
  peer.online = false;
  got = u.openUpdate(peer);
  ASSERT_TRUE(got);
  EXPECT_EQ(peer.asked, 1);  // nobody to ask
  EXPECT_EQ(u.peekUpdate(peer), "");
}

TEST(OpenUpdate, AManifestSignedByAnotherKeyIsSaidWhenNothingElseIsFound) {
  tempFolder settings, program;
  signedService s;
  test::testSigner other;
  std::string rel = test::releaseText("1.5.0", "Kelvara.exe", std::string(64, 'a'));
  std::string body = json{{"manifest", rel}, {"sig", base64Encode(other.sign(rel))}}.dump();
  s.svc.answerRaw(accountPaths::updatesStable,
                  [body](const httpRequest&) { return httpResponse::jsonText(200, body); });
  fakeUpdatePeer peer;
  peer.online = false;
  updates u(test::envOf(settings.path, program.path, s.check()));
  auto got = u.openUpdate(peer);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().msg, releaseTexts::unsigned_);
  EXPECT_EQ(u.peekUpdate(peer), "");
  // A published update still wins.
  publish(program.path, "1.5.1", "published");
  got = u.openUpdate(peer);
  ASSERT_TRUE(got && got->stream);
  EXPECT_EQ(got->version, "1.5.1");
}

// The paired Mac's own /v1/update/ route.
struct macUpdateRoute {
  httpServer srv{httpServer::options{}};
  std::jthread th;
  std::mutex mu;
  std::vector<httpRequest> seen;
  std::function<httpResponse(const httpRequest&)> answer;
  macUpdateRoute() {
    srv.handle("/v1/update/", [this](httpRequest& r, httpExchange&) {
      std::lock_guard lk(mu);
      seen.push_back(r);
      return answer(r);
    });
    EXPECT_TRUE(srv.listen());
    th = std::jthread([this](std::stop_token st) { (void)srv.serve(st); });
  }
  ~macUpdateRoute() { srv.stop(); }
};

TEST(OpenUpdate, ThePairedMacsRelease) {
  tempFolder settings, program;
  macUpdateRoute mac;
  fakeUpdatePeer peer;
  peer.port = mac.srv.port();
  fakeClock clock;
  clock.setUnixNanos(1'700'000'000'000'000'000LL);
  updates u(test::envOf(settings.path, program.path, {.base = "http://127.0.0.1:1", .publicKey = std::string(32, 'k')},
                        &clock));
  std::string pkg = "from the mac";
  std::string rel = test::releaseText("1.5.0", "Kelvara.exe", sha256Hex(pkg));
  mac.answer = [&](const httpRequest&) {
    httpResponse r;
    r.body = pkg;
    return r;
  };

  // The reply's key in another case, as the Mac's reader would take it.
  peer.reply = json{{"Release", seal(peer.key, rel)}}.dump();
  auto got = u.openUpdate(peer);
  ASSERT_TRUE(got) << got.error().msg;
  ASSERT_TRUE(got->stream);
  EXPECT_EQ(readAll(*got->stream), pkg);
  {
    std::lock_guard lk(mac.mu);
    ASSERT_EQ(mac.seen.size(), 1u);
    auto& r = mac.seen[0];
    EXPECT_EQ(r.path, "/v1/update/windows-amd64");
    EXPECT_EQ(r.headers.get("X-TQ-Version"), "1.5.0");
    EXPECT_EQ(r.headers.get("X-TQ-TS"), "1700000000");
    EXPECT_TRUE(validMsg(peer.key, "updateArtifact", "1700000000", r.headers.get("X-TQ-Sig"), "windows-amd64|1.5.0",
                         1700000000));
  }

  struct c {
    const char* name;
    std::string reply;
    std::function<httpResponse(const httpRequest&)> route;
    std::string err;
  };
  auto redirect = [](const httpRequest&) {
    httpResponse r = httpResponse::text(302, "");
    r.headers.set("Location", "http://127.0.0.1:1/elsewhere");
    return r;
  };
  for (auto& k : std::vector<c>{
           {"sealed under another key", json{{"release", seal(std::string(64, 'c'), rel)}}.dump(), mac.answer,
            updateTexts::unverified},
           {"no release", "{}", mac.answer, updateTexts::unverified},
           {"a redirect", json{{"release", seal(peer.key, rel)}}.dump(), redirect, updateTexts::packageNotFound},
           {"another status", json{{"release", seal(peer.key, rel)}}.dump(),
            [](const httpRequest&) { return httpResponse::text(404, "no"); }, updateTexts::packageNotFound},
       }) {
    SCOPED_TRACE(k.name);
    peer.reply = k.reply;
    mac.answer = k.route;
    auto r = u.openUpdate(peer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, k.err);
  }
  // A release without a checksum, or not newer, is no update.
  for (auto& r : {test::releaseText("1.5.0", "Kelvara.exe", ""), test::releaseText("1.4.89", "Kelvara.exe", "ab")}) {
    peer.reply = json{{"release", seal(peer.key, r)}}.dump();
    auto none = u.openUpdate(peer);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->stream);
  }
}

TEST(UpdateLoop, OnlyTheFirstCheckInstallsAndNeverWithAStreamOpen) {
  signedService s;
  s.manifest(test::releaseText("1.5.0", "Kelvara.exe", std::string(64, 'a')));
  for (int streams : {0, 1}) {
    SCOPED_TRACE(streams);
    kv::testing::instantClock clock;
    std::stop_source stop;
    int sleeps = 0;
    clock.onSleep = [&] {
      if (++sleeps >= 4) stop.request_stop();
    };
    updates u(test::envOf({}, {}, s.check(), &clock, [&] { return streams; }));
    int installs = 0;
    u.updateLoop([&]() -> result<std::string> { return ++installs, fail("refused"); }, stop.get_token());
    EXPECT_EQ(installs, streams == 0 ? 1 : 0);
    EXPECT_EQ(u.availableUpdate(), "1.5.0");
    auto slept = clock.sleeps<std::chrono::seconds>();
    ASSERT_GE(slept.size(), 2u);
    EXPECT_EQ(slept[0], 180);
    EXPECT_EQ(slept[1], 6 * 3600);
  }
}

TEST(UpdateWatch, PeeksAfter15sThenEvery10Minutes) {
  tempFolder settings, program;
  publish(program.path, "1.5.0", "x");
  kv::testing::instantClock clock;
  std::stop_source stop;
  int sleeps = 0;
  clock.onSleep = [&] {
    if (++sleeps >= 3) stop.request_stop();
  };
  fakeUpdatePeer peer;
  updates u(test::envOf(settings.path, program.path, {}, &clock));
  u.updateWatch(peer, stop.get_token());
  EXPECT_EQ(u.peekedUpdate(), "1.5.0");
  EXPECT_EQ(clock.sleeps<std::chrono::seconds>(), (std::vector<long long>{15, 600, 600}));
}

}  // namespace
}  // namespace kv
