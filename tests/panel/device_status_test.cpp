#include <gtest/gtest.h>

#include "base/env.h"
#include "core/app.h"
#include "panel/devicecontrol.h"
#include "panel/notices.h"
#include "tests/core/testutil.h"
#include "tests/support/fake_mac.h"
#include "tests/support/app_access.h"

using namespace kv;

namespace {

// An agent paired with a fake Mac on loopback, with the device-status
// service installed as main installs it.
struct pairedAgent {
  kv::testing::tempDir home{"devstatus"};
  kv::testing::envGuard homeBack{"TESMORA_HOME"};
  kv::test::fakeMac mac;
  std::unique_ptr<App> app;

  pairedAgent() {
    setEnv("TESMORA_HOME", home.str());
    Config c;
    c.deviceId = "pc00112233445566";
    c.deviceName = "Desk";
    mac.pair(c);
    deviceStatusDeps d{.clock = systemClock()};
    d.power = std::make_shared<powerActions>(powerParts{.system = std::make_shared<systemPower>()});
    d.sunshine = systemSunshine(d.clock);
    d.metrics = systemMetrics();
    d.gpuCounters = systemGPUCounters();
    d.closer = systemAppCloser();
    d.speaker = systemSpeaker();
    d.startup = systemStartup({});
    d.services = systemServices();
    d.notices = std::make_shared<systemNoticeStore>();
    app = newApp(std::move(c), 47800, 47801, defaultServices(systemClock(), std::make_shared<systemAppNetwork>()),
                 peerServices{.device = newDeviceStatus(std::move(d))});
    std::lock_guard lk(inside(*app).mu);
    inside(*app).mode = "lan";
    inside(*app).addr = "127.0.0.1";
  }
  ~pairedAgent() { app.reset(); }
};

}  // namespace

TEST(DeviceStatus, PeerKindsReachTheService) {
  pairedAgent a;
  struct row {
    const char* kind;
    const char* body;
    const char* err;
  } rows[] = {
      {"power", R"({"action":"hibernate"})", "Unknown action"},
      {"deviceCloseApp", R"({"pid":"4","birth":"1700000000000"})", "Invalid app ID"},
      {"taskStartupSet", R"({"name":"X","source":"machine","on":"1"})",
       "This entry is for all users and needs administrator permission"},
      {"deviceAudio", R"({"action":"set:101"})", ""},  // either no speaker or a bad level
  };
  for (auto& r : rows) {
    auto got = a.app->dispatch(r.kind, r.body);
    ASSERT_FALSE(got) << r.kind;
    if (*r.err) {
      EXPECT_EQ(got.error().msg, r.err) << r.kind;
    }
  }
  auto sample = a.app->dispatch("deviceResources", "{}");
  ASSERT_TRUE(sample);
  auto opened = a.mac.unseal((*sample)["value"].get<std::string>());
  ASSERT_TRUE(opened);
  auto j = parseJSON(*opened);
  ASSERT_TRUE(j);
  EXPECT_TRUE((*j)["processes"].is_array());
  EXPECT_GT((*j)["procCount"], 0);
}

TEST(DeviceStatus, TheMacsNotificationsAreFetched) {
  pairedAgent a;
  a.mac.onMsg("notices", [](const std::string&, const json& v) {
    EXPECT_EQ(v["since"], "41");
    return httpResponse::jsonText(
        200, R"([{"id":43,"at":1700000000,"app":"com.apple.mail","appName":"Mail","title":"Hi","body":"x"},)"
             R"({"id":42,"at":0,"app":"a","title":"Older"}])");
  });
  auto list = fetchNotices(*a.app, 41);
  ASSERT_TRUE(list) << list.error().msg;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (winNotice{43, 1700000000, "com.apple.mail", "Mail", "Hi", "x"}));
  EXPECT_EQ((*list)[1].Title, "Older");

  a.mac.onMsg("notices", [](const std::string&, const json&) { return httpResponse::jsonText(200, "null"); });
  EXPECT_EQ(*noticeList(*a.app), "[]");
  a.mac.onMsg("notices", [](const std::string&, const json&) { return httpResponse::text(500, "boom"); });
  EXPECT_EQ(fetchNotices(*a.app, 0).error().msg, "boom");
  EXPECT_TRUE(a.mac.takeQueued().empty());  // never queued
}

TEST(DeviceStatus, WatcherAsksOnlyWhileConnectedBothWays) {
  pairedAgent a;
  auto d = appNoticeDeps(*a.app);
  EXPECT_EQ(d.activePeer(), a.mac.id());
  auto set = [&](std::string mode, bool oneWay) {
    std::lock_guard lk(inside(*a.app).mu);
    inside(*a.app).mode = std::move(mode);
    inside(*a.app).oneWay = oneWay;
  };
  set("tailscale", false);
  EXPECT_EQ(d.activePeer(), a.mac.id());
  set("lan", true);
  EXPECT_FALSE(d.activePeer());
  set("offline", false);
  EXPECT_FALSE(d.activePeer());
  set("", false);
  EXPECT_FALSE(d.activePeer());
}

TEST(DeviceStatus, WithoutItsSystemPartsEverythingAnswersAsNotBuilt) {
  auto s = newDeviceStatus({.clock = systemClock()});
  EXPECT_EQ(s->serviceEntries().error().msg, "OpenSCManager: not available on this system");
  EXPECT_EQ(s->openServicesApp().error().msg, "mmc.exe: not available on this system");
  auto entries = s->startupEntries();
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty() || entries->is_array());
  EXPECT_FALSE(s->controlDeviceAudio("mute"));
  EXPECT_FALSE(s->closeDeviceApplication("4", "1700000000000"));
  EXPECT_TRUE(s->sampleDeviceResources());
  EXPECT_FALSE(s->powerAction("sleep"));
}
