// Beacons really broadcast, so this runs in a network namespace of its own:
// the test starts itself again under `unshare --net`, where the only
// interfaces are loopback and a veth pair it makes (10.77.0.1/24).
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "base/env.h"
#include "base/process.h"
#include "core/app.h"
#include "core/discovery.h"
#include "tests/core/testutil.h"
#include "tests/support/fake_drives.h"
#include "tests/support/fake_mac.h"
#include "tests/support/fast_peer.h"
#include "tests/support/app_access.h"
#include "tests/support/netns.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

constexpr const char* childFlag = "KV_NETNS_CHILD";

TEST(BeaconsInANamespace, HeardByTheListenerAndTheFastLinkServes) {
  test::runChildInOwnNetns("BeaconsInANamespace", childFlag, 120s);
}

// Run only by the test above, inside the namespace.
TEST(BeaconsInANamespace, DISABLED_Child) {
  test::expectFreshNetns(childFlag);
  if (HasFatalFailure()) return;
  ASSERT_EQ(std::system("ip link set lo up && ip link add kvb0 type veth peer name kvb1 && "
                        "ip addr add 10.77.0.1/24 dev kvb0 && ip link set kvb0 up && ip link set kvb1 up"),
            0);
  auto ifs = listInterfaces();
  ASSERT_EQ(test::interfaceNames(), (std::set<std::string>{"lo", "kvb0", "kvb1"}));
  EXPECT_EQ(beaconTargets(ifs), (std::vector<beaconTarget>{{"10.77.0.1", "10.77.0.255"}}));

  // The listening agent, with its peer server, and a second device on the same port that only sends.
  test::runningAgent pc(systemClock());
  Config other;
  other.deviceId = "pcOther";
  other.deviceName = "Other";
  appServices s = defaultServices(systemClock(), std::make_shared<systemAppNetwork>());
  s.drv = std::make_shared<fakeDrives>();
  s.tasks = {};
  auto sender = newApp(other, pc.port(), 0, s);
  std::jthread listen([&](std::stop_token st) { pc.app().discoveryListen(st); });
  std::jthread send([&](std::stop_token st) { sender->discoveryBroadcast(st); });

  auto heard = [&] {
    std::lock_guard lk(inside(pc.app()).mu);
    auto it = inside(pc.app()).seen.find("pcOther");
    return it != inside(pc.app()).seen.end() && it->second.host == "10.77.0.1" && it->second.port == pc.port() &&
           it->second.name == "Other";
  };
  EXPECT_TRUE(test::fastPeer::waitFor(heard, 10s));

  // The same socket carries the fast link to the peer server.
  test::fastPeer peer(pc.port());
  std::string req = "GET /v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  peer.writeData(1, test::byteString(req.begin(), req.end()));
  ASSERT_TRUE(test::fastPeer::waitFor([&] { return peer.closedByServer(1); }, 10s));
  auto data = test::frameData(peer.frames(1));
  std::string answer(data.begin(), data.end());
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\"id\":\"pc00112233445566\""), std::string::npos) << answer;
}

}  // namespace
}  // namespace kv
