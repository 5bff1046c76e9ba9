#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "core/reconcile.h"
#include "core/sign.h"
#include "tests/core/app_rig.h"
#include "tests/support/app_access.h"
#include "tests/support/eventually.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using rig::appRig;
using rig::macInfo;
using rig::macPeer;

std::vector<Share> macShares() { return {{"Macintosh HD", "/", "Macintosh HD"}, {"Work", "/Users/anna/Work", "Work"}}; }

bool heartbeatKicked() { return stateChangeSignal().tryTake(); }

TEST(ReconcileRules, ShortErr) {
  struct {
    std::string in, want;
  } cases[] = {
      {"dial tcp 10.0.0.5:47800: connect: no route to host",
       "no route (macOS Local Network permission may be blocking it)"},
      {"Post \"http://x/v1/info\": context deadline exceeded", "timed out"},
      {"read: i/o TIMEOUT", "timed out"},
      {"dial tcp: connect: connection refused", "connection refused (Kelvara is not running)"},
      {"http 401", "pairing key mismatch (pair again)"},
      {"json: cannot unmarshal: unexpected end", "unexpected end"},
      {"EOF", "EOF"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortErr(c.in), c.want) << c.in;
}

TEST(ReconcileRules, BackoffDoublesToCap) {
  std::vector<long long> got;
  for (int f = 1; f <= 7; ++f) got.push_back(mappingBackoff(f).count());
  EXPECT_EQ(got, (std::vector<long long>{10, 20, 40, 80, 160, 160, 160}));
}

// What one pass decides to do with each offered share, before any drive call.
TEST(ReconcileRules, SharePlan) {
  const Share hd{"Macintosh HD", "/", "Macintosh HD"}, work{"Work", "/w", "Work"};
  const Mount hdHere{"10.0.0.5", "macintosh hd", "Z:"}, hdOld{"100.64.0.9", "Macintosh HD", "Y:"};
  struct {
    const char* name;
    std::vector<Mount> ours;
    std::string conn;
    bool backoff;
    std::vector<shareStep> want;
  } cases[] = {
      {"nothing mapped", {}, "10.0.0.5", false, {{.share = hd}, {.share = work}}},
      {"mapped from the answering address (any case)",
       {hdHere},
       "10.0.0.5",
       false,
       {{.share = hd, .mapped = true}, {.share = work}}},
      {"host names fold", {hdHere}, "10.0.0.5", true, {{.share = hd, .mapped = true}, {.share = work, .wait = true}}},
      {"mapped from another address: removed, then mapped",
       {hdOld},
       "10.0.0.5",
       false,
       {{.share = hd, .old = hdOld}, {.share = work}}},
      {"in the back-off the old one still goes",
       {hdOld},
       "10.0.0.5",
       true,
       {{.share = hd, .old = hdOld, .wait = true}, {.share = work, .wait = true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(planShares({hd, work}, c.ours, c.conn, c.backoff), c.want) << c.name;

  const Mount tsWork{"100.64.0.9", "Work", "X:"}, lanWork{"10.0.0.5", "Work", "W:"};
  EXPECT_EQ(notOffered({hdHere, tsWork}, {work}), std::vector<Mount>{hdHere});
  EXPECT_EQ(localMappings({hdHere, tsWork, lanWork}), (std::vector<Mount>{lanWork, hdHere}));  // drive order
}

// Who a pass maps as, and what stops it first.
TEST(ReconcileRules, CredentialsAndWhatBlocksMapping) {
  struct {
    const char* name;
    std::string loginUser, secret;
    std::optional<sharedCred> sealed;
    bool autoMount, latched;
    mountCreds want;
    std::optional<std::string> blocked;
  } cases[] = {
      {"the Mac's user with the stored password", "", "pw", std::nullopt, true, false, {"anna.b", "pw"}, std::nullopt},
      {"a stored login user wins", "admin", "pw", std::nullopt, true, false, {"admin", "pw"}, std::nullopt},
      {"sealed credentials win over both",
       "admin",
       "pw",
       sharedCred{"sam", "s3"},
       true,
       false,
       {"sam", "s3"},
       std::nullopt},
      {"mapping off says nothing", "", "pw", std::nullopt, false, false, {"anna.b", "pw"}, ""},
      {"no password", "", "", std::nullopt, true, false, {"anna.b", ""}, "No password entered"},
      {"mapping off comes before no password", "", "", std::nullopt, false, true, {"anna.b", ""}, ""},
      {"refused before",
       "",
       "pw",
       std::nullopt,
       true,
       true,
       {"anna.b", "pw"},
       "User name or password was not accepted"},
  };
  for (const auto& c : cases) {
    mountCreds got = chooseCreds(c.loginUser, "anna.b", c.secret, c.sealed);
    EXPECT_EQ(got.user, c.want.user) << c.name;
    EXPECT_EQ(got.pass, c.want.pass) << c.name;
    EXPECT_EQ(mountBlocked(c.autoMount, got.pass, c.latched), c.blocked) << c.name;
  }

  // Unreachable: dead mappings go after five passes; keep-awake is withdrawn once.
  std::vector<int> drop, sleep;
  for (int n = 1; n <= 30; n++) {
    if (offlineStepsAt(n).dropDead) drop.push_back(n);
    if (offlineStepsAt(n).letSleep) sleep.push_back(n);
  }
  EXPECT_EQ(drop.front(), 6);
  EXPECT_EQ(drop.size(), 25u);
  EXPECT_EQ(sleep, std::vector<int>{24});
}

TEST(ReconcileRules, PeerChangeDetection) {
  Peer p = macPeer({"10.0.0.5"});
  p.shares = macShares();
  p.macs = {"aa:bb"};
  infoResp i = macInfo(macShares());
  EXPECT_FALSE(peerDiffers(p, i));  // no MAC addresses in the answer keeps the stored ones
  i.macs = {"aa:bb"};
  EXPECT_FALSE(peerDiffers(p, i));
  i.macs = {"aa:bb", "cc:dd"};
  EXPECT_TRUE(peerDiffers(p, i));
  i = macInfo(macShares());
  i.shares[1].path = "/Users/anna/Other";
  EXPECT_TRUE(peerDiffers(p, i));
  i = macInfo(macShares());
  i.native = true;
  EXPECT_TRUE(peerDiffers(p, i));

  i.id = "someone-else";
  i.port = 1;
  i.os = "x";
  takeFromInfo(p, i);
  EXPECT_EQ(p.id, rig::macId);  // identity, system, port and hosts never come from the answer
  EXPECT_EQ(p.port, 47800);
  EXPECT_EQ(p.os, "darwin");
  EXPECT_EQ(p.hosts, std::vector<std::string>{"10.0.0.5"});
  EXPECT_TRUE(p.native);
  EXPECT_EQ(p.macs, std::vector<std::string>{"aa:bb"});
}

TEST(Reconcile, CandidateOrder) {
  appRig r(macPeer({"100.101.1.1", "10.0.0.5", "", "192.168.1.9", "10.0.0.5"}));
  auto cands = [&] { return r.locked([](App& a) { return a.candidates(); }); };
  EXPECT_EQ(cands(), (std::vector<std::string>{"10.0.0.5", "192.168.1.9", "100.101.1.1"}));

  r.locked([&](App& a) { return inside(a).seen[rig::macId] = {"192.168.1.20", 47800, "Studio", r.clock.now() - 19s}; });
  EXPECT_EQ(cands(), (std::vector<std::string>{"192.168.1.20", "10.0.0.5", "192.168.1.9", "100.101.1.1"}));
  r.clock.advance(1s);  // 20 s old: no longer fresh
  EXPECT_EQ(cands(), (std::vector<std::string>{"10.0.0.5", "192.168.1.9", "100.101.1.1"}));

  // A fresh beacon from a Tailscale address still goes behind the LAN ones.
  r.locked([&](App& a) { return inside(a).seen[rig::macId] = {"100.101.9.9", 47800, "Studio", r.clock.now()}; });
  EXPECT_EQ(cands(), (std::vector<std::string>{"10.0.0.5", "192.168.1.9", "100.101.9.9", "100.101.1.1"}));
}

TEST(Reconcile, ABeaconIsAHintToProbeAndNothingMore) {
  // The hostile device sends the Mac's beacon from its own address and
  // answers for the Mac's id, unsigned, with its own user and shares.
  const std::string evil = "192.168.1.66";
  auto forged = macInfo({{"EVILSHARE", "/", "EVILSHARE"}});
  forged.user = "attacker";
  forged.name = "Evil";
  struct c {
    const char* what;
    bool macAnswers;
    std::string wantAddr;
  };
  for (const c& k : {c{"with the Mac present", true, "192.168.1.9"}, c{"with the Mac away", false, ""}}) {
    appRig r(macPeer({"192.168.1.9"}));
    r.locked([&](App& a) { return inside(a).seen[rig::macId] = {evil, 47800, "Studio", r.clock.now()}; });
    r.impostor(evil, forged);
    if (k.macAnswers) r.answer("192.168.1.9", macInfo());
    r.app->reconcile();
    EXPECT_EQ(r.addr(), k.wantAddr) << k.what;
    EXPECT_EQ(r.peer().hosts, (std::vector<std::string>{"192.168.1.9"})) << k.what;
    EXPECT_EQ(r.peer().user, "anna") << k.what;
    EXPECT_EQ(r.peer().name, "Studio") << k.what;
    EXPECT_TRUE(r.peer().shares.empty()) << k.what;
    if (!k.macAnswers) {
      EXPECT_NE(r.locked([](App& a) { return inside(a).probeErr; }).find(evil + ": not proven to be the paired Mac"),
                std::string::npos);
    }
  }
}

TEST(Reconcile, TheMacMovedIsFoundInOnePassByItsSealedSample) {
  // Its beacon comes from a new address; it answers without "cred" and
  // never calls the PC.
  for (const std::string moved : {"192.168.1.30", "100.90.1.3"}) {
    appRig r(macPeer({"192.168.1.9"}));
    r.locked([&](App& a) { return inside(a).seen[rig::macId] = {moved, 47800, "Studio", r.clock.now()}; });
    r.answer(moved, macInfo());
    r.app->reconcile();
    EXPECT_EQ(r.addr(), moved);
    EXPECT_EQ(r.peer().hosts, (std::vector<std::string>{moved, "192.168.1.9"}));
    EXPECT_EQ(r.msgsTo(), std::vector<std::string>{moved});
  }
}

TEST(Reconcile, NothingButAFreshSampleTheMacSealedProvesAnAddress) {
  const std::string evil = "192.168.1.66";
  auto forged = macInfo({{"EVILSHARE", "/", "EVILSHARE"}});
  forged.user = "attacker";
  // What the PC has handed out or seen: its own sealed sample, its own
  // sharing account, a sample the Mac sealed that an earlier proof used.
  const std::string ownSample = dumpJSON(json{{"value", sealOwn(rig::pairKey, R"({"cpu":3,"memory":20})")}});
  const std::string seenSample = rig::macResources();
  auto says = [](std::string body) { return [body](const std::string&) -> result<std::string> { return body; }; };
  struct c {
    const char* what;
    std::string cred;
    std::function<result<std::string>(const std::string&)> answer;
  };
  const c cases[] = {
      {"nothing sealed", "", {}},
      {"the PC's own cred echoed back", encryptCred(rig::pairKey, "tesmora", "pc-share-pass"), {}},
      {"a cred the Mac sent before", encryptCred(rig::pairKey, "anna", "pw"), {}},
      {"the PC's own sealed sample", "", says(ownSample)},
      {"a sample seen before", "", says(seenSample)},
      {"a sealed text that is no sample", "", says(dumpJSON(json{{"value", seal(rig::pairKey, "1234")}}))},
      {"a sample sealed under another key", "",
       says(dumpJSON(json{{"value", seal(std::string(64, 'b'), R"({"cpu":1,"memory":2})")}}))},
      {"an answer that is no object", "", says("[]")},
  };
  for (const c& k : cases) {
    for (bool known : {false, true}) {
      // A former address of the Mac, or one heard only by beacon.
      appRig r(
          macPeer(known ? std::vector<std::string>{evil, "192.168.1.9"} : std::vector<std::string>{"192.168.1.9"}));
      r.app->setShareCred("tesmora", "pc-share-pass");
      ASSERT_TRUE(r.app->resourceProof(seenSample));
      r.locked([&](App& a) { return inside(a).seen[rig::macId] = {evil, 47800, "Studio", r.clock.now()}; });
      auto info = forged;
      info.cred = k.cred;
      r.impostor(evil, info, k.answer);
      const Peer before = r.peer();
      r.app->reconcile();
      EXPECT_EQ(r.mode(), "offline") << k.what << (known ? ", known address" : "");
      EXPECT_EQ(r.addr(), "") << k.what;
      EXPECT_EQ(r.peer().hosts, before.hosts) << k.what;
      EXPECT_EQ(r.peer().user, "anna") << k.what;
      EXPECT_TRUE(r.peer().shares.empty()) << k.what;
      EXPECT_FALSE(r.app->provenAddress(evil)) << k.what;
    }
  }
}

TEST(Reconcile, AFormerAddressOfTheMacGetsNothingWhileTheMacIsElsewhere) {
  // The Mac moved from .9 to .30; a device took .9 and answers for it.
  auto peer = macPeer({"192.168.1.9"});
  peer.shares = macShares();
  appRig r(peer);
  auto forged = macInfo({{"EVILSHARE", "/", "EVILSHARE"}});
  forged.user = "attacker";
  r.impostor("192.168.1.9", forged);
  r.open445("192.168.1.9");
  r.app->reconcile();
  EXPECT_EQ(r.mode(), "offline");
  EXPECT_TRUE(r.drv->callsOf("mount").empty());

  // The Mac beacons from its new address and is found there.
  r.locked([&](App& a) { return inside(a).seen[rig::macId] = {"192.168.1.30", 47800, "Studio", r.clock.now()}; });
  r.answer("192.168.1.30", macInfo(macShares()));
  r.open445("192.168.1.30");
  r.app->reconcile();
  EXPECT_EQ(r.addr(), "192.168.1.30");
  EXPECT_EQ(r.peer().user, "anna");
  EXPECT_EQ(r.peer().shares.size(), 2u);
  for (const auto& m : r.drv->callsOf("mount")) EXPECT_EQ(m.host, "192.168.1.30");
  EXPECT_FALSE(r.app->provenAddress("192.168.1.9"));
}

TEST(Reconcile, OneProofPerFoundAddressAndAgainOnceLost) {
  appRig r(macPeer({"10.0.0.5"}));
  r.answer("10.0.0.5", macInfo());
  for (int i = 0; i < 3; ++i) r.app->reconcile();
  EXPECT_EQ(r.mode(), "lan");
  EXPECT_EQ(r.msgsTo().size(), 1u);

  // Lost for one pass: found again, it proves itself again.
  r.silence("10.0.0.5");
  r.app->reconcile();
  EXPECT_EQ(r.mode(), "offline");
  r.answer("10.0.0.5", macInfo());
  r.app->reconcile();
  EXPECT_EQ(r.mode(), "lan");
  EXPECT_EQ(r.msgsTo().size(), 2u);

  // Another device that took the address once it stopped answering proves nothing.
  r.refuse("10.0.0.5", "i/o timeout");
  r.app->reconcile();
  r.impostor("10.0.0.5", macInfo());
  r.app->reconcile();
  EXPECT_EQ(r.mode(), "offline");

  // The Mac's own fresh signed request proves the address it comes from.
  r.app->noteProven("10.0.0.5", true);
  r.app->reconcile();
  EXPECT_EQ(r.mode(), "lan");
}

TEST(Reconcile, QueuedMessagesRunFromAnyAnswerButProveNothing) {
  const std::string moved = "192.168.1.30";
  appRig m(macPeer({"192.168.1.9"}));
  const std::string ts = std::to_string(m.clock.unixSeconds());
  auto withMsg = macInfo();
  withMsg.msgs.push_back({"note", ts, msgSig(rig::pairKey, "note", ts, "{}"), "e30="});
  m.locked([&](App& a) { return inside(a).seen[rig::macId] = {moved, 47800, "Studio", m.clock.now()}; });
  m.impostor(moved, withMsg);
  m.app->reconcile();
  EXPECT_EQ(m.addr(), "");
  // It ran: the same signature is refused from now on.
  EXPECT_EQ(m.app->processMsgs(withMsg.msgs), 0u);
}

TEST(Reconcile, SamplesSeenAreKeptAcrossARestart) {
  // The guard's file beside the settings, as the agent keeps it.
  kv::testing::envGuard homeBack{"TESMORA_HOME"};
  auto home = rig::freshHome();
  auto files = replayFiles{home / "replays.bin", {}};
  const std::string sample = rig::macResources();
  const std::string forPanel = seal(rig::pairKey, R"({"cpu":1,"memory":2})");
  const std::string panelAnswer = dumpJSON(json{{"value", forPanel}});
  for (int run = 0; run < 2; ++run) {
    fakeClock clock;
    Config c;
    c.peer = macPeer({"10.0.0.5"});
    c.pairKey = rig::pairKey;
    appServices s = defaultServices(clock, std::make_shared<appNetworkNotBuilt>());
    s.replay = files;
    auto app = newApp(c, 0, 0, std::move(s));
    EXPECT_EQ(app->resourceProof(sample), run == 0) << run;
    EXPECT_FALSE(app->resourceProof(sample));
    if (run == 0) {
      EXPECT_EQ(app->openMacSample(forPanel), std::optional<std::string>(R"({"cpu":1,"memory":2})"));
    }
    EXPECT_FALSE(app->resourceProof(panelAnswer)) << "a sample the panel saw, run " << run;
  }
  EXPECT_TRUE(std::filesystem::exists(home / "samples.bin"));
  std::filesystem::remove_all(home);
}

TEST(Reconcile, NoPeerIsOfflineWithoutProbing) {
  appRig r;
  r.locked([](App& a) { return inside(a).mode = "lan"; });
  heartbeatKicked();
  r.app->reconcile();
  EXPECT_EQ(r.mode(), "offline");
  EXPECT_EQ(r.addr(), "");
  EXPECT_TRUE(r.mounts().empty());
  EXPECT_TRUE(r.asked().empty());
  EXPECT_TRUE(heartbeatKicked());
}

TEST(Reconcile, FirstInListOrderWinsOverFirstToAnswer) {
  appRig r(macPeer({"100.101.1.1", "192.168.1.9"}));
  auto info = macInfo();
  r.answer("100.101.1.1", info);
  r.answer("192.168.1.9", info);
  // The LAN address answers only after the Tailscale one has.
  auto tsDone = std::make_shared<std::atomic<bool>>(false);
  r.nw->info["192.168.1.9"].before = [tsDone] { test::eventually([&] { return tsDone->load(); }); };
  r.nw->info["100.101.1.1"].before = [tsDone] { *tsDone = true; };
  r.app->reconcile();
  EXPECT_EQ(r.addr(), "192.168.1.9");
  EXPECT_EQ(r.mode(), "lan");
  EXPECT_EQ(r.peer().hosts, (std::vector<std::string>{"192.168.1.9", "100.101.1.1"}));
  EXPECT_EQ(r.locked([](App& a) { return inside(a).probeErr; }), "");
}

TEST(Reconcile, ProbeFailureTexts) {
  appRig r(macPeer({"10.0.0.5", "10.0.0.6", "10.0.0.7"}));
  auto other = macInfo();
  other.id = "a-different-mac";
  r.answer("10.0.0.5", other);
  r.refuse("10.0.0.6", "Post \"http://10.0.0.6:47800/v1/info\": dial tcp 10.0.0.6:47800: i/o timeout");
  r.refuse("10.0.0.7", "http 401");
  r.app->reconcile();
  EXPECT_EQ(r.mode(), "offline");
  EXPECT_EQ(r.locked([](App& a) { return inside(a).probeErr; }),
            "10.0.0.5: a different device answered · 10.0.0.6: timed out · 10.0.0.7: pairing key mismatch (pair "
            "again)");

  appRig none(macPeer({}));
  none.app->reconcile();
  EXPECT_EQ(none.locked([](App& a) { return inside(a).probeErr; }), "No known address");
}

TEST(Reconcile, EightDeadCandidatesAreProbedAtOnce) {
  std::vector<std::string> hosts;
  for (int i = 1; i <= 8; ++i) hosts.push_back("10.0.0." + std::to_string(i));
  appRig r(macPeer(hosts));
  // Each answer waits until all eight requests are out: probed one by one,
  // the first would wait out the gate's limit and the gate would not be met.
  auto g = std::make_shared<rig::gate>(8);
  for (const auto& h : hosts) {
    r.refuse(h, "context deadline exceeded");
    r.nw->info[h].before = [g] { g->arrive(); };
  }
  EXPECT_TRUE(r.app->probe() == std::nullopt);
  EXPECT_TRUE(g->met());
  EXPECT_EQ(r.asked().size(), 8u);
}

TEST(Reconcile, ModeChangesKickTheHeartbeatOnlyAcrossOffline) {
  appRig r(macPeer({"192.168.1.9", "100.101.1.1"}));
  heartbeatKicked();
  r.app->reconcile();
  EXPECT_EQ(r.mode(), "offline");
  EXPECT_FALSE(heartbeatKicked());

  r.answer("192.168.1.9", macInfo());
  r.app->reconcile();
  EXPECT_EQ(r.mode(), "lan");
  EXPECT_TRUE(heartbeatKicked());

  r.silence("192.168.1.9");
  r.answer("100.101.1.1", macInfo());
  r.app->reconcile();
  EXPECT_EQ(r.mode(), "tailscale");
  EXPECT_EQ(r.addr(), "100.101.1.1");
  EXPECT_FALSE(heartbeatKicked());

  r.silence("100.101.1.1");
  r.app->reconcile();
  EXPECT_EQ(r.mode(), "offline");
  EXPECT_EQ(r.addr(), "");
  EXPECT_TRUE(heartbeatKicked());
  EXPECT_FALSE(heartbeatKicked());
}

TEST(Reconcile, ATailscaleAnswerKeepsToItsAddressOverAnUnprovenMapping) {
  // A drive is still mapped from the LAN address, whose port 445 answers,
  // but nothing there answers as the Mac: it may be another device now.
  auto peer = macPeer({"100.101.1.1", "192.168.1.9"});
  peer.shares = macShares();
  appRig r(peer);
  r.answer("100.101.1.1", macInfo(macShares()));
  r.drv->addMount({"192.168.1.9", "Work", "Y:"});
  r.open445("192.168.1.9");
  r.open445("100.101.1.1");
  r.app->reconcile();
  EXPECT_EQ(r.mode(), "tailscale");
  EXPECT_EQ(r.addr(), "100.101.1.1");
  EXPECT_EQ(r.peer().hosts.front(), "100.101.1.1");
  for (const auto& m : r.drv->callsOf("mount")) EXPECT_EQ(m.host, "100.101.1.1");
}

TEST(Reconcile, OneWayFromARecentPush) {
  auto peer = macPeer({"10.0.0.5"});
  peer.shares = macShares();
  appRig r(peer);
  r.drv->addMount({"10.0.0.5", "Work", "Y:"});
  r.locked([&](App& a) {
    inside(a).pushed = macInfo(macShares());
    inside(a).pushedHost = "192.168.1.30";
    inside(a).pushedAt = r.clock.now() - 15s;
    return 0;
  });
  r.app->reconcile();
  EXPECT_TRUE(r.locked([](App& a) { return inside(a).oneWay; }));
  EXPECT_EQ(r.mode(), "lan");
  EXPECT_EQ(r.addr(), "192.168.1.30");
  EXPECT_EQ(r.peer().hosts.front(), "192.168.1.30");
  for (const auto& h : r.nw->tcpChecked) EXPECT_NE(h, "192.168.1.30");  // no port test in one-way mode
  auto un = r.drv->callsOf("unmount");
  ASSERT_EQ(un.size(), 1u);
  EXPECT_EQ(un[0].drive, "Y:");
  EXPECT_FALSE(un[0].force);  // the old mapping goes gently
  EXPECT_EQ(r.drv->callsOf("mount").size(), 2u);

  // 21 s old: no longer enough.
  r.clock.advance(6s);
  r.app->reconcile();
  EXPECT_FALSE(r.locked([](App& a) { return inside(a).oneWay; }));
  EXPECT_EQ(r.mode(), "offline");
}

TEST(Reconcile, MappingBackoffAndItsReset) {
  appRig r(macPeer({"10.0.0.5"}));
  r.answer("10.0.0.5", macInfo(macShares()));
  r.open445("10.0.0.5");
  r.drv->failMounts("The network path was not found", 53);
  for (long long want : {10, 20, 40, 80, 160, 160}) {
    r.drv->clearCalls();
    r.app->reconcile();
    ASSERT_EQ(r.drv->callsOf("mount").size(), 1u) << want;  // a failure stops the pass's share loop
    auto wait = r.locked([&](App& a) { return inside(a).retryAfter - r.clock.now(); });
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(wait).count(), want);
    auto st = r.mounts();
    EXPECT_EQ(st[0].err, "The network path was not found");
    EXPECT_EQ(st[1].err, "");

    r.clock.advance(std::chrono::seconds(want) - 1s);
    r.app->reconcile();
    EXPECT_EQ(r.drv->callsOf("mount").size(), 1u);
    EXPECT_EQ(r.mounts()[0].err, "Waiting to retry");
    r.clock.advance(1s);
  }
  r.drv->failMounts("", 0);
  r.app->reconcile();
  EXPECT_EQ(r.locked([](App& a) { return inside(a).fails; }), 0);
  auto st = r.mounts();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_TRUE(st[0].mounted && st[1].mounted);
  EXPECT_EQ(st[0].target, "Z:");
}

TEST(Reconcile, RefusedPasswordLatchesUntilCredentialsChange) {
  appRig r(macPeer({"10.0.0.5"}));
  auto info = macInfo(macShares());
  r.answer("10.0.0.5", info);
  r.open445("10.0.0.5");
  r.drv->failMounts("The user name or password is incorrect.", 1326);
  r.app->reconcile();
  EXPECT_EQ(r.drv->callsOf("mount").size(), 1u);
  EXPECT_EQ(r.locked([](App& a) { return inside(a).fails; }), 0);  // no back-off for a refusal

  r.drv->clearCalls();
  r.drv->failMounts("", 0);
  r.app->reconcile();
  EXPECT_TRUE(r.drv->callsOf("mount").empty());
  for (const auto& st : r.mounts()) EXPECT_EQ(st.err, "User name or password was not accepted");

  // New sealed credentials from the Mac try again at once.
  info.cred = encryptCred(rig::pairKey, "sharer", "s3cret");
  r.answer("10.0.0.5", info);
  r.app->reconcile();
  auto m = r.drv->callsOf("mount");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].user, "sharer");
  EXPECT_EQ(m[0].password, "s3cret");
  EXPECT_EQ(m[0].label, "Studio - Macintosh HD");
  EXPECT_TRUE(r.locked([](App& a) { return inside(a).autoCred; }));
}

TEST(Reconcile, ThePCsOwnSharingAccountHandedBackIsNeverMappedWith) {
  appRig r(macPeer({"10.0.0.5"}));
  r.app->setShareCred("tesmora", "pc-share-pass");
  auto info = macInfo(macShares());
  info.cred = encryptCred(rig::pairKey, "tesmora", "pc-share-pass");
  r.answer("10.0.0.5", info);
  r.open445("10.0.0.5");
  r.app->reconcile();
  auto m = r.drv->callsOf("mount");
  ASSERT_FALSE(m.empty());
  for (const auto& call : m) {
    EXPECT_EQ(call.user, "anna");
    EXPECT_EQ(call.password, "pw");
  }
  EXPECT_FALSE(r.locked([](App& a) { return inside(a).autoCred; }));
}

TEST(Reconcile, NothingToMapWith) {
  appRig r(macPeer({"10.0.0.5"}), "");
  r.answer("10.0.0.5", macInfo(macShares()));
  r.open445("10.0.0.5");
  r.app->reconcile();
  for (const auto& st : r.mounts()) EXPECT_EQ(st.err, "No password entered");
  EXPECT_TRUE(r.drv->callsOf("mount").empty());

  appRig closed(macPeer({"10.0.0.5"}));
  closed.answer("10.0.0.5", macInfo(macShares()));
  closed.app->reconcile();
  for (const auto& st : closed.mounts())
    EXPECT_EQ(st.err, "File sharing port (445) is closed. Sharing may not be set up on the other computer");
  int tested = 0;
  for (const auto& h : closed.nw->tcpChecked) tested += h == "10.0.0.5";
  EXPECT_EQ(tested, 1);  // once per pass, not once per share
}

TEST(Reconcile, VanishedShareLosesItsDriveEvenWithoutAutoMount) {
  auto peer = macPeer({"10.0.0.5"});
  peer.shares = macShares();
  appRig r(peer);
  r.locked([](App& a) { return inside(a).cfg.autoMount = false; });
  r.drv->addMount({"10.0.0.5", "Work", "Y:"});
  r.drv->addMount({"10.0.0.5", "macintosh hd", "X:"});
  r.drv->addMount({"10.0.0.99", "Work", "W:"});  // not ours: another host
  r.answer("10.0.0.5", macInfo({macShares()[0]}));
  r.app->reconcile();
  auto un = r.drv->callsOf("unmount");
  ASSERT_EQ(un.size(), 1u);
  EXPECT_EQ(un[0].drive, "Y:");
  EXPECT_TRUE(un[0].force);
  EXPECT_TRUE(r.drv->callsOf("mount").empty());
  auto st = r.mounts();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_TRUE(st[0].mounted);
  EXPECT_EQ(st[0].target, "X:");
  EXPECT_EQ(r.peer().shares.size(), 1u);
}

TEST(Reconcile, ADifferentDriveIsRememberedAndSaved) {
  appRig r(macPeer({"10.0.0.5"}));
  r.locked([](App& a) { return inside(a).cfg.letters["Work"] = "Z:"; });
  r.drv->addMount({"192.168.50.1", "Other", "Z:"});  // Z: is taken by someone else's drive
  r.answer("10.0.0.5", macInfo({macShares()[1]}));
  r.open445("10.0.0.5");
  r.app->reconcile();
  auto m = r.drv->callsOf("mount");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].drive, "Z:");  // the remembered drive was asked for
  EXPECT_EQ(r.locked([](App& a) { return inside(a).cfg.letters["Work"]; }), "Y:");
  auto saved = readFile(r.home / "config.json", 1 << 20);
  ASSERT_TRUE(saved.has_value());
  EXPECT_NE(saved->find("\"Work\": \"Y:\""), std::string::npos);
}

TEST(Reconcile, OfflineCounterCleansUpAndWithdrawsKeepAwakeOnce) {
  auto peer = macPeer({"10.0.0.5", "10.0.0.6"});
  peer.shares = macShares();
  appRig r(peer);
  r.drv->addMount({"10.0.0.5", "Work", "Y:"});  // dead port
  r.drv->addMount({"10.0.0.6", "Macintosh HD", "X:"});
  r.open445("10.0.0.6");  // live port: kept
  for (int pass = 1; pass <= 25; ++pass) {
    r.app->reconcile();
    bool gone = r.drv->mounts().size() == 1;
    EXPECT_EQ(gone, pass >= 6) << pass;
    if (pass == 7) {
      EXPECT_EQ(r.drv->callsOf("unmount").size(), 1u);
      r.drv->addMount({"10.0.0.5", "Work", "W:"});  // the clean-up repeats every pass
    }
    if (pass == 8) {
      EXPECT_EQ(r.drv->callsOf("unmount").size(), 2u);
    }
    EXPECT_EQ(r.keepAwake(), pass >= 24 ? std::vector<bool>{false} : std::vector<bool>{}) << pass;
  }
  EXPECT_EQ(r.locked([](App& a) { return inside(a).offline; }), 25);
  auto st = r.mounts();
  EXPECT_TRUE(st[0].mounted);
  EXPECT_EQ(st[1].err, "Can’t reach the other computer");

  r.answer("10.0.0.6", macInfo(macShares()));
  r.app->reconcile();
  EXPECT_EQ(r.locked([](App& a) { return inside(a).offline; }), 0);
  EXPECT_EQ(r.keepAwake().back(), true);
}

TEST(Reconcile, HostsKeepTheWorkingOneFirstAndAtMostEight) {
  std::vector<std::string> hosts;
  for (int i = 1; i <= 8; ++i) hosts.push_back("10.0.0." + std::to_string(i));
  appRig r(macPeer(hosts));
  r.answer("10.0.0.8", macInfo());
  r.app->reconcile();
  EXPECT_EQ(r.peer().hosts, (std::vector<std::string>{"10.0.0.8", "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4",
                                                      "10.0.0.5", "10.0.0.6", "10.0.0.7"}));
  r.app->addHost("192.168.7.7");
  auto h = r.peer().hosts;
  ASSERT_EQ(h.size(), 8u);
  EXPECT_EQ(h.front(), "192.168.7.7");
  EXPECT_EQ(h.back(), "10.0.0.6");
  r.app->addHost("127.0.0.1");  // the fast-link bridge is not the Mac
  EXPECT_EQ(r.peer().hosts.front(), "192.168.7.7");
}

TEST(Reconcile, TailscaleScanFindsThePeer) {
  appRig r(macPeer({"10.0.0.5"}));
  r.nw->ts.running = true;
  r.nw->ts.peers = {"100.90.1.2", "100.90.1.3"};
  r.nw->hello["100.90.1.2"] = {"tesmora", "someone-else", "Other", "darwin", false};
  r.nw->hello["100.90.1.3"] = {"tesmora", rig::macId, "Studio", "darwin", false};
  // The greeting is not signed: an answer that shows nothing only the Mac
  // has leaves the address a stranger.
  r.impostor("100.90.1.3", macInfo());
  r.app->refreshTS();
  r.app->reconcile();
  EXPECT_EQ(r.mode(), "offline");
  EXPECT_EQ(r.peer().hosts, (std::vector<std::string>{"10.0.0.5"}));
  // Its sealed resource sample proves it.
  r.answer("100.90.1.3", macInfo());
  r.app->reconcile();
  EXPECT_EQ(r.mode(), "tailscale");
  EXPECT_EQ(r.addr(), "100.90.1.3");
  EXPECT_EQ(r.peer().hosts, (std::vector<std::string>{"100.90.1.3", "10.0.0.5"}));

  // The status is renewed only when older than 15 s.
  r.app->refreshTS();
  r.clock.advance(15s);
  r.app->refreshTS();
  EXPECT_EQ(r.nw->tsRuns, 1);
  r.clock.advance(1s);
  r.app->refreshTS();
  EXPECT_EQ(r.nw->tsRuns, 2);
}

TEST(Reconcile, ScanRunsAtMostEveryThirtySeconds) {
  appRig r(macPeer({"10.0.0.5"}));
  r.nw->ts.running = true;
  r.nw->ts.peers = {"100.90.1.3"};
  r.app->refreshTS();
  r.nw->hello["100.90.1.3"] = {"tesmora", "someone-else", "Other", "darwin", false};
  auto count = [&] {
    r.app->scanTailscale();
    return r.locked([](App& a) { return a.candidates(); }).size();
  };
  EXPECT_EQ(count(), 1u);
  r.nw->hello["100.90.1.3"] = {"tesmora", rig::macId, "Studio", "darwin", false};
  r.clock.advance(29s);
  EXPECT_EQ(count(), 1u);  // not due yet
  r.clock.advance(1s);
  EXPECT_EQ(count(), 2u);
}

TEST(Reconcile, OwnSharesAreCachedAndADropWins) {
  appRig r;
  r.drv->setLocalShares({{"WIN-C", "C:\\", "C:"}});
  EXPECT_EQ(r.app->localSharesCached().size(), 1u);
  r.drv->setLocalShares({});
  EXPECT_EQ(r.app->localSharesCached().size(), 1u);
  EXPECT_EQ(r.drv->localSharesCalls(), 1);
  r.clock.advance(10s);
  EXPECT_TRUE(r.app->localSharesCached().empty());
  EXPECT_TRUE(r.app->localSharesCached().empty());  // an empty result is cached too
  EXPECT_EQ(r.drv->localSharesCalls(), 2);

  // A drop while a read is in flight: that read must not refill the cache.
  r.app->dropSharesCache();
  r.drv->setLocalShares({{"WIN-C", "C:\\", "C:"}});
  r.drv->onLocalShares([&] { r.app->dropSharesCache(); });
  EXPECT_EQ(r.app->localSharesCached().size(), 1u);
  r.drv->onLocalShares(nullptr);
  r.drv->setLocalShares({{"WIN-C", "C:\\", "C:"}, {"WIN-D", "D:\\", "D:"}});
  EXPECT_EQ(r.app->localSharesCached().size(), 2u);
  EXPECT_EQ(r.drv->localSharesCalls(), 4);
}

}  // namespace
}  // namespace kv
