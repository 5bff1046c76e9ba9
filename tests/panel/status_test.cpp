// The status document, byte for byte, for an unpaired, a pairing and a
// paired agent.
#include <gtest/gtest.h>

#include <string>

#include "core/config.h"
#include "panel/status.h"
#include "tests/panel/panel_rig.h"
#include "tests/support/app_access.h"

using namespace kv;
using namespace kv::panelrig;
using namespace std::chrono_literals;

namespace {

std::string withBuild(std::string doc) {
  auto at = doc.find("@BUILD@");
  doc.replace(at, 7, std::to_string(startStamp()));
  return doc;
}

// The fixed parts of every document of these tests.
void common(rig& t) {
  t.drv->setLocalShares({Share{"WIN-C", "C:\\", "C:"}});
  t.upkeep->autostartOn = true;
  t.upkeep->peeked = "1.4.90";
  t.nb.remote = std::make_shared<fixedRemote>(json{{"hostReady", false}, {"msg", "<none>"}});
  t.host->armZip = "/opt/kelvara/Kelvara-mac-arm64.zip";
  std::lock_guard lk(inside(*t.app).mu);
  inside(*t.app).ts = tsState{true, false, "Stopped", "", {"100.64.0.9"}};
  auto now = t.clock.now();
  inside(*t.app).seen["laptop00aabbccdd"] = seenDev{"192.168.1.30", 47800, "Laptop", now - 5s};
  inside(*t.app).seen["old0000aabbccdd0"] = seenDev{"192.168.1.31", 47800, "Old", now - 30s};
}

}  // namespace

TEST(PanelStatus, Unpaired) {
  rig t;
  common(t);
  t.start();
  auto r = t.call("GET", "/api/status");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body,
            withBuild(R"({"updateAvailable":"1.4.90","version":"1.4.89",)"
                      R"("device":{"name":"Desk","os":"windows","user":"anna","addrs":["192.168.1.20"]},)"
                      R"("setup":{"shares":[{"name":"WIN-C","path":"C:\\","label":"C:"}],"msg":"","hint":""},)"
                      R"("tailscale":{"installed":true,"running":false,"state":"Stopped","ip":""},)"
                      R"("paired":false,"peerName":"","peerOS":"","loginUser":"","hasPassword":false,)"
                      R"("needPassword":false,"mode":"offline","addr":"","probeErr":"","oneWay":false,)"
                      R"("autoCred":false,"remote":{"hostReady":false,"msg":"\u003cnone\u003e"},"autoMount":true,)"
                      R"("mounts":null,"pairCode":"","pairSecs":0,"autostart":true,"pauseWhileGaming":true,)"
                      R"("gameModeActive":false,)"
                      R"("macInstall":"curl -fsSL http://192.168.1.20:47800/install.sh | bash",)"
                      R"("seen":["Laptop"],"build":@BUILD@})"
                      "\n"));
}

TEST(PanelStatus, Pairing) {
  rig t;
  common(t);
  t.host->addrs.clear();  // no address: no install line either
  t.upkeep->peeked.clear();
  t.upkeep->available = "1.5.0";
  t.apps->gameOn = true;
  t.apps->gameReason = "cs2.exe";
  {
    std::lock_guard lk(inside(*t.app).mu);
    inside(*t.app).pairCode = "ABCDEFGH";
    inside(*t.app).pairExpiry = t.clock.now() + 299700ms;
    inside(*t.app).setupMsg = "Disks are now shared.";
    inside(*t.app).firstSetup = true;
  }
  t.start();
  auto r = t.call("GET", "/api/status");
  EXPECT_EQ(r.body,
            withBuild(R"({"firstSetup":true,"version":"1.4.89","updateAvail":"1.5.0",)"
                      R"("device":{"name":"Desk","os":"windows","user":"anna","addrs":null},)"
                      R"("setup":{"shares":[{"name":"WIN-C","path":"C:\\","label":"C:"}],)"
                      R"("msg":"Disks are now shared.","hint":""},)"
                      R"("tailscale":{"installed":true,"running":false,"state":"Stopped","ip":""},)"
                      R"("paired":false,"peerName":"","peerOS":"","loginUser":"","hasPassword":false,)"
                      R"("needPassword":false,"mode":"offline","addr":"","probeErr":"","oneWay":false,)"
                      R"("autoCred":false,"remote":{"hostReady":false,"msg":"\u003cnone\u003e"},"autoMount":true,)"
                      R"("mounts":null,"pairCode":"ABCD-EFGH","pairSecs":299,"autostart":true,)"
                      R"("pauseWhileGaming":true,"gameModeActive":true,"gameModeReason":"cs2.exe",)"
                      R"("macInstall":"","seen":["Laptop"],"build":@BUILD@})"
                      "\n"));

  // Once expired the code is still stored but no longer shown.
  t.clock.advance(300s);
  json s = t.status();
  EXPECT_EQ(s["pairCode"], "");
  EXPECT_EQ(s["pairSecs"], 0);
  EXPECT_EQ(s["seen"], nullptr);  // every beacon is old by now
  std::lock_guard lk(inside(*t.app).mu);
  EXPECT_EQ(inside(*t.app).pairCode, "ABCDEFGH");
}

TEST(PanelStatus, Paired) {
  Peer mac;
  mac.id = "mac0123456789abc";
  mac.name = "Studio";
  mac.os = "darwin";
  mac.user = "anna.b";
  mac.hosts = {"192.168.1.5"};
  mac.audiobridge = true;
  rig t(mac);
  common(t);
  {
    std::lock_guard lk(inside(*t.app).mu);
    inside(*t.app).seen[mac.id] = seenDev{"192.168.1.5", 47800, "Studio", t.clock.now()};
    inside(*t.app).secret = "pw";
    inside(*t.app).authFailed = true;
    inside(*t.app).mode = "lan";
    inside(*t.app).addr = "192.168.1.5";
    inside(*t.app).autoCred = true;
    inside(*t.app).mounts = {MountState{"Macintosh HD", "Macintosh HD", "Z:", true, ""},
                             MountState{"Data", "Data", "", false, "Waiting to retry"}};
    inside(*t.app).cfg.pauseWhileGaming = false;
  }
  t.start();
  auto r = t.call("GET", "/api/status");
  EXPECT_EQ(r.body,
            withBuild(R"({"updateAvailable":"1.4.90","version":"1.4.89",)"
                      R"("device":{"name":"Desk","os":"windows","user":"anna","addrs":["192.168.1.20"]},)"
                      R"("setup":{"shares":[{"name":"WIN-C","path":"C:\\","label":"C:"}],"msg":"","hint":""},)"
                      R"("tailscale":{"installed":true,"running":false,"state":"Stopped","ip":""},)"
                      R"("paired":true,"peerName":"Studio","peerOS":"darwin","loginUser":"anna.b",)"
                      R"("hasPassword":true,"needPassword":true,"mode":"lan","addr":"192.168.1.5","probeErr":"",)"
                      R"("oneWay":false,"autoCred":true,"remote":{"hostReady":false,"msg":"\u003cnone\u003e"},)"
                      R"("autoMount":true,"mounts":[{"share":"Macintosh HD","label":"Macintosh HD","target":"Z:",)"
                      R"("mounted":true},{"share":"Data","label":"Data","target":"","mounted":false,)"
                      R"("err":"Waiting to retry"}],"pairCode":"","pairSecs":0,"autostart":true,)"
                      R"("pauseWhileGaming":false,"gameModeActive":false,"peerAudioBridge":true,)"
                      R"("macInstall":"curl -fsSL http://192.168.1.20:47800/install.sh | bash",)"
                      R"("seen":["Laptop"],"build":@BUILD@})"
                      "\n"));

  // The stored login user wins over the Mac's own user name.
  {
    std::lock_guard lk(inside(*t.app).mu);
    inside(*t.app).cfg.loginUser = "admin";
  }
  EXPECT_EQ(t.status()["loginUser"], "admin");
}

TEST(PanelStatus, PairCodeForm) {
  EXPECT_EQ(showPairCode("ABCDEFGH"), "ABCD-EFGH");
  EXPECT_EQ(showPairCode("ABCDEFGHJ"), "ABCD-EFGHJ");
}

TEST(PanelStatus, BuildStaysTheSame) {
  // The page reloads when "build" changes: one process always shows one value.
  rig t;
  t.start();
  EXPECT_EQ(t.status()["build"], t.status()["build"]);
  EXPECT_GT(t.status()["build"].get<long long>(), 1'600'000'000'000'000'000LL);
}
