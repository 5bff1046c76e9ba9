#include "core/peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/scope.h"
#include "base/net.h"
#include "core/app.h"
#include "core/sign.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_mac.h"
#include "tests/support/log_capture.h"
#include "tests/support/app_access.h"

namespace kv {
namespace {

using test::fakeMac;
using test::runningAgent;

TEST(AllowedRemote, LetsInOnlyLocalPrivateLinkLocalAndTailscaleSources) {
  struct c {
    const char* ip;
    bool ok;
  };
  for (auto [ip, ok] : {
           c{"127.0.0.1", true},
           c{"127.200.3.4", true},
           c{"::1", true},
           c{"::ffff:127.0.0.1", true},
           c{"10.1.2.3", true},
           c{"172.16.0.1", true},
           c{"172.31.255.255", true},
           c{"172.32.0.1", false},
           c{"172.15.255.255", false},
           c{"192.168.1.20", true},
           c{"192.169.0.1", false},
           c{"169.254.10.10", true},
           c{"100.64.0.1", true},
           c{"100.127.255.254", true},
           c{"100.128.0.1", false},
           c{"100.63.255.255", false},
           c{"fe80::1", true},
           c{"fe80::1%eth0", true},
           c{"febf::1", true},
           c{"fec0::1", false},
           c{"fc00::1", true},
           c{"fd7a:115c:a1e0::1", true},
           c{"fe00::1", false},
           c{"8.8.8.8", false},
           c{"::ffff:8.8.8.8", false},
           c{"::ffff:10.0.0.7", true},
           c{"::ffff:100.100.1.1", true},
           c{"2001:db8::1", false},
           c{"::", false},
           c{"0.0.0.0", false},
           c{"", false},
           c{"localhost", false},
           c{"1.2.3", false},
           c{"::ffff:1.2.3.4.5", false},
           c{"1::2::3", false},
           c{"12345::1", false},
       }) {
    httpRequest r;
    r.remoteIP = ip;
    EXPECT_EQ(allowedRemote(r), ok) << ip;
  }
}

TEST(RemoteHost, IsDottedIPv4OnlyMappedOnesUnmapped) {
  struct c {
    const char* ip;
    const char* want;
  };
  for (auto [ip, want] : {c{"192.168.1.2", "192.168.1.2"}, c{"::ffff:192.168.1.2", "192.168.1.2"},
                          c{"::ffff:c0a8:0102", "192.168.1.2"}, c{"fe80::1", ""}, c{"::1", ""}, c{"bogus", ""}}) {
    httpRequest r;
    r.remoteIP = ip;
    EXPECT_EQ(remoteHost(r), want) << ip;
  }
}

TEST(LanAddrs, TakesPrivateIPv4OfUpNonLoopbackInterfacesInOrder) {
  std::vector<netInterface> ifs = {
      {"lo", true, true, "", {{"127.0.0.1", 8}}},
      {"eth0", true, false, "\x01\x02\x03\x04\x05\x06", {{"192.168.1.5", 24}, {"fe80::1", 64}, {"8.8.4.4", 24}}},
      {"down", false, false, "", {{"10.9.9.9", 8}}},
      {"tail", true, false, "", {{"100.101.1.2", 32}}},
      {"wifi", true, false, "", {{"::ffff:10.0.0.3", 104}, {"172.20.1.1", 16}}},
  };
  EXPECT_EQ(lanAddrsOf(ifs), (std::vector<std::string>{"192.168.1.5", "10.0.0.3", "172.20.1.1"}));
  // The real list never holds loopback or public addresses.
  for (auto& a : lanAddrs()) EXPECT_TRUE(isPrivateIPv4(a)) << a;
}

TEST(WriteJSON, EscapesLikeTheOtherSideAndEndsWithALineFeed) {
  auto r = writeJSON(json{{"t", "<a href='x'>&\xE2\x80\xA8"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "{\"t\":\"\\u003ca href='x'\\u003e\\u0026\\u2028\"}\n");
  auto back = parseJSON(r.body);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["t"], "<a href='x'>&\xE2\x80\xA8");
}

TEST(MacZip, NamesTheZipsAndFindsOnlyExistingOnes) {
  auto dir = std::filesystem::temp_directory_path() / ("kv-zip-" + randHex(4));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "Tesmora-mac-arm64.zip") << "zip";
  std::ofstream(dir / "Tesmora-Lumeth-mac-amd64.zip") << "zip";
  EXPECT_EQ(macZipPathIn(dir.string(), "arm64"), (dir / "Tesmora-mac-arm64.zip").string());
  EXPECT_EQ(macZipPathIn(dir.string(), "viewer-amd64"), (dir / "Tesmora-Lumeth-mac-amd64.zip").string());
  EXPECT_EQ(macZipPathIn(dir.string(), "amd64"), "");
  EXPECT_EQ(macZipPathIn(dir.string(), "viewer-arm64"), "");
  std::filesystem::remove_all(dir);
}

TEST(InstallScript, TakesOnlyAValidHostHeader) {
  struct c {
    const char* host;
    bool ok;
  };
  for (auto [host, ok] :
       {c{"192.168.1.5:47800", true}, c{"pc.local:47800", true}, c{"pc", true}, c{"[fe80::1]:47800", true},
        c{"[::1]", true}, c{"100.64.1.2:1", true}, c{"", false}, c{"pc:0", false}, c{"pc:65536", false},
        c{"pc:", false}, c{"a'b:47800", false}, c{"a b", false}, c{"$(reboot):1", false}, c{"a\";x", false},
        c{"[fe80::1", false}, c{"[zz::1]:1", false}, c{"pc:47800/evil", false}, c{"-rf", false}, c{"a`b`", false}}) {
    EXPECT_EQ(validHostHeader(host), ok) << host;
  }
}

#ifndef _WIN32
// Runs the script with stand-ins for the Mac's tools and reports what they saw.
std::string runScript(const std::string& script, const std::string& machine, bool viewerThere) {
  auto dir = std::filesystem::temp_directory_path() / ("kv-sh-" + randHex(4));
  auto bin = dir / "bin", home = dir / "home";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(home / "Applications");
  if (viewerThere) std::filesystem::create_directories(home / "Applications" / "Kelvara Viewer.app");
  auto tool = [&](const std::string& name, const std::string& body) {
    std::ofstream f(bin / name);
    f << "#!/bin/sh\n" << body << "\n";
    f.close();
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
  };
  std::string log = (dir / "log").string();
  tool("uname", "echo " + machine);
  tool("curl", "echo \"curl $*\" >> '" + log + "'; while [ $# -gt 0 ]; do [ \"$1\" = -o ] && : > \"$2\"; shift; done");
  tool("unzip", "echo \"unzip $*\" >> '" + log + "'");
  tool("xattr", "echo \"xattr $*\" >> '" + log + "'");
  tool("pkill", "echo \"pkill $*\" >> '" + log + "'");
  tool("open", "echo \"open $*\" >> '" + log + "'");
  std::ofstream(dir / "install.sh") << script;
  std::string cmd = "cd '" + dir.string() + "' && HOME='" + home.string() + "' PATH='" + bin.string() +
                    ":/usr/bin:/bin' bash install.sh > out 2>&1";
  int rc = std::system(cmd.c_str());
  std::string out = readFile(dir / "log", 1 << 20).value_or("");
  out += "rc=" + std::to_string(rc) + "\n" + readFile(dir / "out", 1 << 20).value_or("");
  std::filesystem::remove_all(dir);
  return out;
}

TEST(InstallScript, DownloadsFromExactlyTheAddressTheMacUsed) {
  std::string script = installScript("192.168.7.9:47811");
  std::string out = runScript(script, "arm64", false);
  EXPECT_NE(out.find("curl -fsSL http://192.168.7.9:47811/mac/arm64 -o"), std::string::npos) << out;
  EXPECT_NE(out.find("curl -fsSL http://192.168.7.9:47811/mac/viewer-arm64 -o"), std::string::npos) << out;
  EXPECT_NE(out.find("pkill -f Kelvara.app/Contents/MacOS/tesmora"), std::string::npos) << out;
  EXPECT_NE(out.find("Downloading Kelvara\xE2\x80\xA6"), std::string::npos) << out;
  EXPECT_NE(out.find("Installed: ~/Applications/Kelvara.app"), std::string::npos) << out;
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;

  out = runScript(script, "x86_64", true);  // Intel, viewer already installed
  EXPECT_NE(out.find("/mac/amd64 -o"), std::string::npos) << out;
  EXPECT_EQ(out.find("viewer-"), std::string::npos) << out;
}
#endif

// ---- The running server, spoken to as the Mac would.

class PeerServer : public ::testing::Test {
 protected:
  PeerServer() { clock.setUnixNanos(1'700'000'000LL * 1'000'000'000LL); }
  fakeClock clock;
  fakeMac mac{fakeMac::with(clock)};
  long long now() const { return clock.unixSeconds(); }
};

TEST_F(PeerServer, UnpairedRefusesInfoAndGreetsWithPairingState) {
  runningAgent pc(clock);
  auto r = mac.info(pc.port(), "GET");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "unauthorized\n");

  auto hello = fetchHello("127.0.0.1", pc.port());
  ASSERT_TRUE(hello) << hello.error().msg;
  EXPECT_EQ(hello->id, "pc00112233445566");
  EXPECT_EQ(hello->name, "Desk");
  EXPECT_EQ(hello->os, "windows");
  EXPECT_FALSE(hello->pairing);
  {
    std::lock_guard lk(inside(pc.app()).mu);
    inside(pc.app()).pairCode = "123456";
    inside(pc.app()).pairExpiry = clock.now() + std::chrono::seconds(60);
  }
  EXPECT_TRUE(fetchHello("127.0.0.1", pc.port())->pairing);
  clock.advance(std::chrono::seconds(61));
  EXPECT_FALSE(fetchHello("127.0.0.1", pc.port())->pairing);
}

TEST_F(PeerServer, SignedRoutesKeepTheirWindowEdges) {
  runningAgent pc(clock, &mac);
  struct c {
    long long off;
    int info, msg;  // 600 s inclusive; under 600 s
  };
  for (auto [off, info, msg] : {c{0, 200, 200}, c{-599, 200, 200}, c{599, 200, 200}, c{-600, 200, 401},
                                c{600, 200, 401}, c{-601, 401, 401}, c{601, 401, 401}}) {
    long long ts = now() + off;
    EXPECT_EQ(mac.info(pc.port(), "GET", "", ts)->status, info) << off;
    EXPECT_EQ(mac.info(pc.port(), "POST", "{}", ts)->status, info) << off;
    EXPECT_EQ(mac.msg(pc.port(), "gameCurrent", "{}", ts)->status, msg == 200 ? 500 : 401) << off;
  }
  // Missing, garbage and extreme times never pass, whatever they are signed with.
  for (std::optional<std::string> ts :
       {std::optional<std::string>(), std::optional<std::string>("soon"), std::optional<std::string>(""),
        std::optional<std::string>("-9223372036854775808"), std::optional<std::string>("9223372036854775807")}) {
    auto info = fakeMac::make("GET", "/v1/info", "", ts, mac.sign(std::string(labels::info) + ts.value_or("")));
    EXPECT_EQ(mac.send(pc.port(), info)->status, 401) << ts.value_or("(none)");
    auto m = fakeMac::make("POST", "/v1/msg/gameCurrent", "{}", ts, mac.msgSig("gameCurrent", ts.value_or(""), "{}"));
    EXPECT_EQ(mac.send(pc.port(), m)->status, 401) << ts.value_or("(none)");
  }
}

TEST_F(PeerServer, WrongSignaturesKeysAndMethodsAreUnauthorized) {
  runningAgent pc(clock, &mac);
  std::string ts = std::to_string(now());
  fakeMac other{fakeMac::with(clock, std::string(64, 'b'))};
  EXPECT_EQ(other.info(pc.port(), "GET")->status, 401);
  EXPECT_EQ(other.msg(pc.port(), "gameCurrent", "{}")->status, 401);
  // The POST form signs the body: another body fails.
  auto post = fakeMac::make("POST", "/v1/info", "{\"id\":\"x\"}", ts,
                            mac.sign(std::string(labels::info) + ts + "|" + sha("{}")));
  EXPECT_EQ(mac.send(pc.port(), post)->status, 401);
  // A GET signature does not pass for a POST.
  post.body = "";
  post.sig = mac.sign(std::string(labels::info) + ts);
  EXPECT_EQ(mac.send(pc.port(), post)->status, 401);
  // Messages only by POST.
  auto get = fakeMac::make("GET", "/v1/msg/gameCurrent", "", ts, mac.msgSig("gameCurrent", ts, ""));
  EXPECT_EQ(mac.send(pc.port(), get)->status, 401);
  // Signature of another kind.
  auto kind = fakeMac::make("POST", "/v1/msg/apps", "{}", ts, mac.msgSig("gameCurrent", ts, "{}"));
  EXPECT_EQ(mac.send(pc.port(), kind)->status, 401);
  // An empty pair key never signs anything, even for a paired peer.
  {
    std::lock_guard lk(inside(pc.app()).mu);
    inside(pc.app()).cfg.pairKey.clear();
  }
  auto empty = fakeMac::make("GET", "/v1/info", "", ts, sign("", std::string(labels::info) + ts));
  EXPECT_EQ(mac.send(pc.port(), empty)->status, 401);
}

TEST_F(PeerServer, BodiesPastTheirLimitFailTheSignature) {
  runningAgent pc(clock, &mac);
  std::string info(256 << 10, ' ');
  info.replace(0, 2, "{}");
  EXPECT_EQ(mac.info(pc.port(), "POST", info)->status, 200);

  std::string body(4 << 20, ' ');
  body.replace(0, 2, "{}");
  EXPECT_EQ(mac.msg(pc.port(), "gameOpened", body)->status, 500);
  // One byte more is refused before the rest is read: the answer comes while
  // the sender is still sending (so it is read off a raw connection).
  auto refusedEarly = [&](const std::string& path, const std::string& sig, size_t length) {
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: pc\r\nX-TQ-TS: " + std::to_string(now()) +
                       "\r\nX-TQ-Sig: " + sig + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n{}";
    auto conn = dialTCP("127.0.0.1", pc.port(), std::chrono::seconds(5));
    if (!conn || !(*conn)->writeAll(head)) return std::string("no connection");
    (*conn)->setReadTimeout(std::chrono::seconds(10));
    std::string answer;
    char buf[4096];
    while (auto n = (*conn)->read(buf, sizeof buf)) answer.append(buf, *n);
    return answer;
  };
  std::string ts = std::to_string(now());
  for (auto [path, sig, length] :
       {std::tuple{std::string("/v1/msg/gameOpened"), mac.msgSig("gameOpened", ts, body + " "), body.size() + 1},
        std::tuple{std::string("/v1/info"), mac.sign(std::string(labels::info) + ts + "|" + sha(info + " ")),
                   info.size() + 1}}) {
    std::string answer = refusedEarly(path, sig, length);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << path << ": " << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\nunauthorized\n")) << path << ": " << answer;
  }
}

TEST_F(PeerServer, UnknownPathsAndUnbuiltRoutes) {
  runningAgent pc(clock, &mac);
  for (const char* p : {"/", "/v1/nothing", "/v1/infox", "/v1", "/mac", "/install.shx"}) {
    auto r = mac.send(pc.port(), fakeMac::make("GET", p));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << p;
    EXPECT_EQ(r->body, "404 page not found\n") << p;
  }
  for (const char* p :
       {"/v1/stream", "/v1/clipimg", "/v1/update/windows-amd64", "/v1/drop", "/v1/dragout", "/v1/shell", "/v1/file"}) {
    auto r = mac.send(pc.port(), fakeMac::make("POST", p));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 501) << p;
    EXPECT_EQ(r->body, "not implemented\n") << p;
  }
}

TEST_F(PeerServer, TheFilterAnswersForbiddenForEveryPath) {
  // Sources we cannot send from, fabricated on the request the filter sees.
  for (const char* ip : {"8.8.8.8", "::ffff:8.8.8.8", "2001:db8::7", "::ffff:100.128.0.1", ""}) {
    for (const char* path : {"/v1/hello", "/v1/info", "/v1/msg/power", "/nothing", "/install.sh"}) {
      httpRequest r;
      r.remoteIP = ip;
      r.path = path;
      auto res = peerFilter(r);
      ASSERT_TRUE(res) << ip << path;
      EXPECT_EQ(res->status, 403);
      EXPECT_EQ(res->body, "forbidden\n");
    }
  }
  httpRequest mapped;
  mapped.remoteIP = "::ffff:192.168.1.4";
  EXPECT_FALSE(peerFilter(mapped));
  // Loopback reaches the routes (the fast link arrives from 127.0.0.1).
  runningAgent pc(clock, &mac);
  EXPECT_EQ(mac.send(pc.port(), fakeMac::make("GET", "/v1/hello"))->status, 200);
}

TEST_F(PeerServer, InfoPushIsStoredOnceFreshAndAnswerCarriesTheOutbox) {
  runningAgent pc(clock, &mac);
  App& app = pc.app();
  {
    std::lock_guard lk(inside(app).mu);
    inside(app).shareUser = "tesmora";
    inside(app).sharePass = "s3cret";
    inside(app).outbox.push_back(peerMsg{"clip", "1", "sig", "e30="});
  }
  infoResp push = mac.self();
  push.ts = now();
  std::string body = dumpJSON(json(push));
  auto r = mac.info(pc.port(), "POST", body);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.get("Content-Type"), "application/json; charset=utf-8");
  auto got = decodeInfo(r->body);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "pc00112233445566");
  EXPECT_EQ(got->os, "windows");
  EXPECT_TRUE(got->audiobridge);
  EXPECT_EQ(got->port, pc.port());
  EXPECT_EQ(got->ts, now());
  ASSERT_EQ(got->msgs.size(), 1u);
  EXPECT_EQ(got->msgs[0].kind, "clip");
  auto cred = mac.openCred(got->cred);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->first, "tesmora");
  EXPECT_EQ(cred->second, "s3cret");

  {
    std::lock_guard lk(inside(app).mu);
    ASSERT_TRUE(inside(app).pushed);
    EXPECT_EQ(inside(app).pushed->id, mac.id());
    EXPECT_EQ(inside(app).pushedHost, "127.0.0.1");
    EXPECT_TRUE(inside(app).outbox.empty());
    EXPECT_EQ(inside(app).cfg.peer->hosts, std::vector<std::string>{"127.0.0.1"});
  }
  EXPECT_TRUE(inside(app).kick.tryTake());  // fresh push while offline

  // A second push within 20 s does not kick; after 20 s it does again.
  clock.advance(std::chrono::seconds(19));
  ASSERT_EQ(mac.info(pc.port(), "POST", body)->status, 200);
  EXPECT_FALSE(inside(app).kick.tryTake());
  clock.advance(std::chrono::seconds(21));
  ASSERT_EQ(mac.info(pc.port(), "POST", body)->status, 200);
  EXPECT_TRUE(inside(app).kick.tryTake());
  // Never while the link is up.
  {
    std::lock_guard lk(inside(app).mu);
    inside(app).mode = "lan";
  }
  clock.advance(std::chrono::seconds(30));
  ASSERT_EQ(mac.info(pc.port(), "POST", body)->status, 200);
  EXPECT_FALSE(inside(app).kick.tryTake());

  // A read-only poll gets no messages twice; a body without an id is ignored.
  auto again = decodeInfo(mac.info(pc.port(), "GET")->body);
  EXPECT_TRUE(again->msgs.empty());
  auto before = std::chrono::steady_clock::time_point{};
  {
    std::lock_guard lk(inside(app).mu);
    before = inside(app).pushedAt;
  }
  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(mac.info(pc.port(), "POST", "{\"name\":\"no id\"}")->status, 200);
  EXPECT_EQ(mac.info(pc.port(), "POST", "not json")->status, 200);
  std::lock_guard lk(inside(app).mu);
  EXPECT_EQ(inside(app).pushedAt, before);
}

// A PC whose virtual display the test switches on, counting how often the
// system is asked.
class switchedDisplay final : public deviceServiceNotBuilt {
 public:
  std::atomic<bool> ready{false};
  std::atomic<int> reads{0};
  bool virtualDisplayReady() override {
    ++reads;
    return ready;
  }
};

TEST_F(PeerServer, InfoAnswersFromTheFactsSnapshotWhichFollowsChangesWithinItsPeriod) {
  auto display = std::make_shared<switchedDisplay>();
  peerServices h;
  h.device = display;
  runningAgent pc(clock, &mac, h);
  App& app = pc.app();
  std::jthread keeper([&](std::stop_token st) { app.keepFactsFresh(st); });
  auto vdisplay = [&] {
    auto r = mac.info(pc.port(), "GET");
    EXPECT_TRUE(r && r->status == 200);
    auto got = r ? decodeInfo(r->body) : result<infoResp>(fail("no answer"));
    return got && got->vdisplay;
  };
  // The keeper's first gathering is whole before the polls start, so none of
  // them finds nothing kept and gathers for itself.
  ASSERT_TRUE(test::eventually([&] { return appTestAccess::factsGathered(app); }));
  // Polls copy what was gathered: however many, the system is not asked.
  int before = display->reads;
  for (int i = 0; i < 20; i++) EXPECT_FALSE(vdisplay());
  EXPECT_EQ(display->reads, before);

  // A change shows once the period has passed, without a request asking.
  display->ready = true;
  clock.advance(selfFactsPeriod);
  EXPECT_TRUE(test::eventually([&] { return display->reads > before; }));
  EXPECT_TRUE(test::eventually(vdisplay, std::chrono::seconds(10)));

  // New shares show at the next answer.
  pc.drives()->setLocalShares({{"WIN-D", "D:\\", "Data"}});
  app.dropSharesCache();
  auto r = mac.info(pc.port(), "GET");
  ASSERT_TRUE(r && r->status == 200);
  auto got = decodeInfo(r->body);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->shares.size(), 1u);
  EXPECT_EQ(got->shares[0].name, "WIN-D");
}

TEST(PeerClient, FetchInfoSignsThePostAndFallsBackToOneGet) {
  fakeMac mac;  // on the real clock
  const macSend to{mac.key(), "127.0.0.1", mac.port(), systemClock().unixSeconds()};
  auto ok = fetchInfo(to, "{\"id\":\"pc\"}");
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_EQ(ok->id, mac.id());
  auto calls = mac.infoCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_TRUE(calls[0].valid);

  mac.refuseInfoPost(true);
  mac.queue("power", json{{"action", "sleep"}});
  auto fell = fetchInfo(to, "{}");
  ASSERT_TRUE(fell) << fell.error().msg;
  ASSERT_EQ(fell->msgs.size(), 1u);
  calls = mac.infoCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].method, "GET");
  EXPECT_TRUE(calls[2].valid);

  macSend other = to;
  other.key = "another key";
  auto wrong = fetchInfo(other, "{}");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().msg, "http 401");
  EXPECT_EQ(mac.infoCalls().size(), 5u);  // the POST and exactly one GET
}

TEST(PeerClient, FetchHelloKnowsOnlyTesmora) {
  fakeMac mac;
  auto h = fetchHello("127.0.0.1", mac.port());
  ASSERT_TRUE(h) << h.error().msg;
  EXPECT_EQ(h->id, mac.id());
  EXPECT_EQ(h->os, "darwin");
  // Something else on the port.
  httpServer::options so;
  so.bindAddr = "127.0.0.1";
  httpServer other(so);
  other.handle("/v1/hello", [](httpRequest&, httpExchange&) { return httpResponse::jsonText(200, "{\"app\":\"x\"}"); });
  ASSERT_TRUE(other.listen());
  std::jthread t([&](std::stop_token st) { (void)other.serve(st); });
  auto bad = fetchHello("127.0.0.1", other.port());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "not tesmora");
  other.stop();
}

TEST_F(PeerServer, MacDownloadsAndTheInstallScript) {
  runningAgent pc(clock, &mac);
  setEnv("KELVARA_API", "http://downloads.invalid//");
  auto r = mac.send(pc.port(), fakeMac::make("GET", "/mac/amd64"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.get("Location"), "http://downloads.invalid/download/mac-intel");
  r = mac.send(pc.port(), fakeMac::make("GET", "/mac/arm64"));
  EXPECT_EQ(r->headers.get("Location"), "http://downloads.invalid/download/mac");
  for (const char* p : {"/mac/viewer-amd64", "/mac/viewer-arm64", "/mac/x86", "/mac/", "/mac/../config.json"})
    EXPECT_EQ(mac.send(pc.port(), fakeMac::make("GET", p))->status, 404) << p;
  unsetEnv("KELVARA_API");

  auto s = mac.send(pc.port(), fakeMac::make("GET", "/install.sh", "", {}, {}, {{"Host", "192.168.1.5:47800"}}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, 200);
  EXPECT_EQ(s->headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(s->body.find("KV_HOST='192.168.1.5:47800'"), std::string::npos);
  auto bad = mac.send(pc.port(), fakeMac::make("GET", "/install.sh", "", {}, {}, {{"Host", "x';reboot;'"}}));
  EXPECT_EQ(bad->status, 400);
}

TEST_F(PeerServer, BindIsRetriedWhileThePortIsHeldAndThenGivenUp) {
  test::logCapture caught;
  httpServer::options ho;
  ho.bindAddr = "::";
  auto holder = std::make_unique<httpServer>(ho);
  ASSERT_TRUE(holder->listen());
  int held = holder->port();

  // Its own server runs elsewhere; this App lends its routes, and its clock
  // times the pauses between binds.
  runningAgent pc(systemClock(), &mac);
  App& app = pc.app();
  {
    std::lock_guard lk(inside(app).mu);
    inside(app).port = held;
  }
  peerServerOptions o;
  o.bindTries = 3;
  o.bindPause = std::chrono::milliseconds(20);
  std::jthread gaveUp([&](std::stop_token st) { runPeerServer(app, st, o); });
  gaveUp.join();
  {
    const auto lines = caught.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("peer server: ")) << lines.back();
  }

  o.bindTries = 500;
  std::jthread retried([&](std::stop_token st) { runPeerServer(app, st, o); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  holder.reset();  // the old agent leaves
  EXPECT_TRUE(test::eventually([&] { return fetchHello("127.0.0.1", held).has_value(); },
                               [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }));
  retried.request_stop();
  retried.join();
}

}  // namespace
}  // namespace kv
