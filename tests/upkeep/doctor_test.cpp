#include "upkeep/doctor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/crypto.h"
#include "core/app.h"
#include "core/config.h"
#include "core/wire.h"
#include "panel/devicecontrol.h"
#include "tests/core/testutil.h"
#include "tests/support/env_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_drives.h"
#include "tests/support/fake_mac.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::fakeMac;

// The system's network to the fake Mac, its /v1/info cut off while
// unreachable; every SMB port is open and keep-awake is not asked.
class doctorMacNetwork final : public systemAppNetwork {
 public:
  explicit doctorMacNetwork(const std::atomic<bool>& reachable) : reachable_(reachable) {}
  result<infoResp> fetchInfo(const macSend& to, const std::string& body) override {
    if (!reachable_) return fail("dial tcp: connect: connection refused");
    return systemAppNetwork::fetchInfo(to, body);
  }
  bool tcpOpen(const std::string&, int, std::chrono::milliseconds) override { return true; }
  void keepAwake(bool) override {}

 private:
  const std::atomic<bool>& reachable_;
};

// A real App with its peer server, paired with a fake Mac on loopback; the
// Mac's /v1/info can be cut off (its pushes still arrive) and the drives
// live in memory.
class doctorRig {
 public:
  explicit doctorRig(bool paired = true, std::function<void(Config&)> edit = {}) {
    Config c;
    c.deviceId = "pc00112233445566";
    c.deviceName = "Desk";
    // The real /v1/info client signs with the system's time.
    clock.setUnixNanos(systemClock().unixNanos());
    if (paired) mac.pair(c);
    if (edit) edit(c);
    appServices s = defaultServices(clock, std::make_shared<doctorMacNetwork>(reachable));
    s.drv = drv;
    s.tasks = {};
    app = newApp(std::move(c), 0, 0, std::move(s));
    App* a = app.get();
    server = std::jthread([a](std::stop_token st) { a->servePeer(st); });
    if (!test::eventually([&] { return app->snapshot().port != 0; }))
      throw std::runtime_error("peer server did not start");
  }
  ~doctorRig() {
    server.request_stop();
    server = {};
    app.reset();
  }

  // The helpers a test sets; memory is always fine here.
  struct helpers final : doctorHelpers {
    std::function<result<void>()> fixVirtualMemoryBy;
    std::function<result<void>(const std::vector<std::string>&)> wakePeerBy;
    std::function<std::string()> appSetBy;
    std::function<void(const std::string&)> remoteAppBy;
    memoryVerdict memoryHealth() override { return memoryVerdict{true, "8.0 GB of memory free for video", ""}; }
    result<void> fixVirtualMemory() override {
      return fixVirtualMemoryBy ? fixVirtualMemoryBy() : doctorHelpersNotBuilt().fixVirtualMemory();
    }
    result<void> wakePeer(const std::vector<std::string>& macs) override {
      return wakePeerBy ? wakePeerBy(macs) : doctorHelpersNotBuilt().wakePeer(macs);
    }
    std::string appSet() override { return appSetBy ? appSetBy() : ""; }
    void remoteApp(const std::string& name) override {
      if (remoteAppBy) remoteAppBy(name);
    }
  };
  doctor make(std::shared_ptr<helpers> n = std::make_shared<helpers>()) { return doctor(*app, std::move(n)); }
  void macOffers(std::vector<Share> shares, std::vector<std::string> macs = {}) {
    infoResp r = mac.self();
    r.shares = std::move(shares);
    r.macs = std::move(macs);
    mac.setSelf(r);
  }
  // Each gameCurrent the Mac answers takes this long on the App's clock.
  void answerIn(std::chrono::microseconds d) {
    mac.onMsg("gameCurrent", [this, d](const std::string&, const json&) {
      clock.advance(d);
      return httpResponse::jsonText(200, "{\"exe\":\"\"}\n");
    });
  }
  size_t queued(const std::string& kind) {
    size_t n = 0;
    for (const auto& m : app->takeOutbox()) n += m.kind == kind;
    return n;
  }

  kv::testing::tempDir home{"doctor"};
  kv::testing::envGuard env{{"TESMORA_HOME", home.path().string()}};
  fakeClock clock;
  fakeMac mac{fakeMac::with(clock)};
  std::shared_ptr<fakeDrives> drv = std::make_shared<fakeDrives>();
  std::atomic<bool> reachable{true};
  std::unique_ptr<App> app;
  std::jthread server;
};

}  // namespace

void PrintTo(const doctorCheck& c, std::ostream* os) {
  *os << "{" << c.name << ", " << c.ok << ", " << c.detail << ", " << c.fix << "}";
}

namespace {

std::vector<std::string> names(const std::vector<doctorCheck>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

TEST(Doctor, UnpairedGivesTwoRowsAndPairIsThePagesOwn) {
  doctorRig r(false);
  auto d = r.make();
  auto rows = d.runDoctor();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (doctorCheck{"Memory for video", true, "8.0 GB of memory free for video", ""}));
  EXPECT_EQ(rows[1], (doctorCheck{"Pairing", false, "Not paired yet", "pair"}));
  EXPECT_EQ(d.doctorFix("pair").error().msg, "unknown action");
  EXPECT_EQ(dumpJSON(doctorJSON(rows)),
            "[{\"name\":\"Memory for video\",\"ok\":true,\"detail\":\"8.0 GB of memory free for video\"},"
            "{\"name\":\"Pairing\",\"ok\":false,\"detail\":\"Not paired yet\",\"fix\":\"pair\"}]");
}

TEST(Doctor, OfflineProposesWakeOnlyWithAHardwareAddress) {
  for (bool withMac : {false, true}) {
    doctorRig r(true, [withMac](Config& c) {
      if (withMac) c.peer->macs = {"a4:83:e7:01:02:03"};
    });
    auto rows = r.make().runDoctor();
    ASSERT_EQ(names(rows), (std::vector<std::string>{"Memory for video", "Pairing", "Connection"})) << withMac;
    EXPECT_EQ(rows[1].detail, "Paired with Studio");
    EXPECT_EQ(rows[2],
              (doctorCheck{"Connection", false, "Studio isn’t responding. It may be off, asleep or on another network.",
                           withMac ? "wake" : "reconnect"}));
  }
}

TEST(Doctor, TimedRequestOnTheAppsClock) {
  struct {
    std::chrono::microseconds took;
    doctorCheck want;
  } cases[] = {
      {150000us, {"Connection", true, "Over the local network, 150 ms", ""}},
      {150500us, {"Connection", true, "Over the local network, 150 ms", ""}},
      {151000us, {"Connection", false, "Slow: 151 ms. Wi-Fi may be weak.", "reconnect"}},
  };
  doctorRig r;
  r.macOffers({{"Work", "/Users/anna/Work", "Work"}}, {"a4:83:e7:01:02:03"});
  r.app->reconcile();
  ASSERT_EQ(r.app->snapshot().mode, "lan");
  auto d = r.make();
  for (const auto& c : cases) {
    r.answerIn(c.took);
    auto rows = d.runDoctor();
    ASSERT_EQ(names(rows),
              (std::vector<std::string>{"Memory for video", "Pairing", "Connection", "Disks", "Wake remotely"}));
    EXPECT_EQ(rows[2], c.want) << c.took.count();
    // No Mac login saved: the one share is not connected.
    EXPECT_EQ(rows[3], (doctorCheck{"Disks", false, "1 disks couldn’t connect", "remount"}));
    EXPECT_EQ(rows[4], (doctorCheck{"Wake remotely", true, "Can be woken over the network (Wake-on-LAN)", ""}));
  }
  EXPECT_EQ(r.queued("gameCurrent"), 0u);
}

TEST(Doctor, DisksRowFollowsAutoMount) {
  for (bool autoMount : {true, false}) {
    doctorRig r(true, [autoMount](Config& c) { c.autoMount = autoMount; });
    r.macOffers({});
    r.answerIn(3ms);
    r.app->reconcile();
    auto rows = r.make().runDoctor();
    if (autoMount) {
      ASSERT_EQ(rows.size(), 5u);
      EXPECT_EQ(rows[3], (doctorCheck{"Disks", true, "0 disks connected", ""}));
    } else {
      EXPECT_EQ(names(rows), (std::vector<std::string>{"Memory for video", "Pairing", "Connection", "Wake remotely"}));
    }
    EXPECT_EQ(rows.back(),
              (doctorCheck{"Wake remotely", false,
                           "Network adapter address unknown. It’s learned after the first connection", ""}));
  }
}

// The timed check is queued on a one-way link: the row reads not responding
// and the Mac finds the one check message with its next poll.
TEST(Doctor, OneWayLinkReadsNotRespondingAndQueuesTheCheck) {
  doctorRig r;
  r.reachable = false;
  infoResp self = r.mac.self();
  auto pushed = r.mac.info(r.app->snapshot().port, "POST", encodeInfo(self));
  ASSERT_TRUE(pushed);
  ASSERT_EQ(pushed->status, 200);
  r.app->reconcile();
  ASSERT_TRUE(r.app->snapshot().oneWay);
  auto rows = r.make().runDoctor();
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[2],
            (doctorCheck{"Connection", false, "Visible on the network, but Kelvara isn’t responding", "agent"}));
  EXPECT_EQ(r.queued("gameCurrent"), 1u);
  EXPECT_TRUE(r.mac.received().empty());
}

TEST(DoctorFix, Answers) {
  doctorRig r;
  std::atomic<int> memoryRuns{0};
  auto n = std::make_shared<doctorRig::helpers>();
  n->fixVirtualMemoryBy = [&]() -> result<void> {
    if (++memoryRuns == 1) return {};
    return fail("Administrator permission was not granted");
  };
  n->wakePeerBy = [](const std::vector<std::string>& macs) { return wakePeer(macs); };
  auto d = r.make(std::move(n));

  // The Mac is offline: the power messages are queued, which counts as sent.
  EXPECT_EQ(*d.doctorFix("agent"), "Restarting Kelvara on the PC (a few seconds)");
  EXPECT_EQ(*d.doctorFix("restart"), "The PC will restart in 5 seconds");
  auto box = r.app->takeOutbox();
  ASSERT_EQ(box.size(), 2u);
  EXPECT_EQ(box[0].kind, "power");
  EXPECT_TRUE(r.mac.validMsg("power", box[1].ts, box[1].sig, base64Decode(box[1].body).value_or("")));
  EXPECT_EQ(base64Decode(box[1].body).value_or(""), "{\"action\":\"restart\"}");

  EXPECT_EQ(*d.doctorFix("memory"), "Windows now manages virtual memory. Restart the PC to apply it.");
  EXPECT_EQ(d.doctorFix("memory").error().msg, "Administrator permission was not granted");

  // No hardware address: wakePeer's own error, and nothing sent.
  EXPECT_EQ(d.doctorFix("wake").error().msg,
            "The other computer’s network adapter address isn’t known yet (it needs to be seen online once)");
  EXPECT_EQ(d.doctorFix("terminal").error().msg, "Open the terminal from the Mac");
  for (const char* k : {"keys", "pair", "", "Reconnect", "remount "})
    EXPECT_EQ(d.doctorFix(k).error().msg, "unknown action") << k;
}

TEST(DoctorFix, AgentFailsWhenTheMessageIsLost) {
  doctorRig r(false);
  auto n = std::make_shared<doctorRig::helpers>();
  n->wakePeerBy = [](const std::vector<std::string>& macs) { return wakePeer(macs); };
  auto d = r.make(std::move(n));
  EXPECT_EQ(d.doctorFix("agent").error().msg, "No paired computer");
  EXPECT_EQ(d.doctorFix("wake").error().msg,
            "The other computer’s network adapter address isn’t known yet (it needs to be seen online once)");
}

TEST(DoctorFix, RemountIsSavedAndSurvivesARestart) {
  doctorRig r(true, [](Config& c) { c.autoMount = false; });
  EXPECT_EQ(*r.make().doctorFix("remount"), "Reconnecting disks");
  EXPECT_TRUE(r.app->snapshot().cfg.autoMount);
  EXPECT_TRUE(loadConfig().autoMount);
}

TEST(DoctorFix, ReconnectClearsTheMappingBackoff) {
  doctorRig r;
  r.macOffers({{"Work", "/Users/anna/Work", "Work"}});
  ASSERT_TRUE(r.app->saveLogin("anna", "pw-of-anna"));
  r.drv->failMounts("The network path was not found", 53);
  r.answerIn(1ms);
  r.app->reconcile();
  ASSERT_EQ(r.drv->callsOf("mount").size(), 1u);
  // In the back-off the next pass waits.
  r.app->reconcile();
  ASSERT_EQ(r.drv->callsOf("mount").size(), 1u);
  ASSERT_EQ(r.app->snapshot().mounts.at(0).err, "Waiting to retry");

  EXPECT_EQ(*r.make().doctorFix("reconnect"), "Retrying the connection");
  r.app->reconcile();
  EXPECT_EQ(r.drv->callsOf("mount").size(), 2u);
}

TEST(DoctorFix, WindowsReopensEachAppOfTheSetAfterASecond) {
  doctorRig r;
  std::mutex mu;
  std::vector<std::string> opened;
  auto n = std::make_shared<doctorRig::helpers>();
  n->appSetBy = [] { return std::string("notepad.exe,,calc.exe"); };
  n->remoteAppBy = [&](const std::string& name) {
    std::lock_guard lk(mu);
    opened.push_back(name);
  };
  auto d = r.make(std::move(n));
  EXPECT_EQ(*d.doctorFix("windows"), "Reopening windows");
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(opened.empty());
  }
  test::eventually(
      [&] {
        std::lock_guard lk(mu);
        return opened.size() == 2;
      },
      [&] {
        r.clock.advance(10ms);
        std::this_thread::sleep_for(2ms);
      });
  std::lock_guard lk(mu);
  EXPECT_EQ(opened, (std::vector<std::string>{"notepad.exe", "calc.exe"}));
}

}  // namespace
}  // namespace kv
