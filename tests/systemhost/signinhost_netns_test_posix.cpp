// The sign-in host listens on every interface and runs its beacon tasks,
// so this runs in a network namespace of its own: the test starts itself
// again under `unshare --net`, where loopback also carries a public
// address (203.0.113.7, a documentation range) to call from.
#include <gtest/gtest.h>

#include <thread>

#include "base/env.h"
#include "base/files.h"
#include "base/http.h"
#include "base/log.h"
#include "base/netif.h"
#include "base/process.h"
#include "base/tcplisten.h"
#include "core/app.h"
#include "systemhost/signinhost.h"
#include "tests/core/testutil.h"
#include "tests/support/env_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_drives.h"
#include "tests/support/fake_mac.h"
#include "tests/support/netns.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

constexpr const char* childFlag = "KV_SIGNIN_NETNS_CHILD";

TEST(SignInHostNamespace, OutsideAddressesAreForbidden) {
  test::runChildInOwnNetns("SignInHostNamespace", childFlag, 60s);
}

TEST(SignInHostNamespace, DISABLED_Child) {
  test::expectFreshNetns(childFlag);
  if (HasFatalFailure()) return;
  ASSERT_EQ(std::system("ip link set lo up && ip addr add 203.0.113.7/32 dev lo"), 0);

  testing::envGuard env{{"TESMORA_HOME", std::nullopt}, {"TESMORA_PORT", std::nullopt}};
  testing::tempDir data("signin-ns-data"), home("signin-ns-home");
  test::fakeMac mac;
  Config cfg;
  cfg.deviceId = "pc0123";
  cfg.deviceName = "Desk";
  mac.pair(cfg);
  ASSERT_TRUE(writeFilePrivate(home.path() / "config.json", *encodeConfig(cfg, false)));
  uint16_t port = 0;
  {
    auto l = tcpListener::listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port = (*l)->port();
  }
  env.set("TESMORA_PORT", std::to_string(port));
  signInHostDeps d{.clock = systemClock()};
  d.dataDir = data.path();
  d.makeApp = [](Config c, int pt, int ui) {
    appServices s = defaultServices(systemClock(), std::make_shared<systemAppNetwork>());
    s.drv = std::make_shared<fakeDrives>();
    s.tasks = {};
    return newApp(std::move(c), pt, ui, std::move(s));
  };
  std::jthread host([&](std::stop_token st) { runSignInHost(home.path().string(), d, st); });

  auto get = [&](const std::string& ip) {
    httpClientRequest req;
    req.url = "http://" + ip + ":" + std::to_string(port) + "/v1/hello";
    req.timeout = 2s;
    return httpDo(req);
  };
  ASSERT_TRUE(test::eventually([&] { return bool(get("127.0.0.1")); }, [] { std::this_thread::sleep_for(20ms); }));
  EXPECT_EQ(get("127.0.0.1")->status, 200);
  auto outside = get("203.0.113.7");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 403);
  EXPECT_EQ(outside->body, "forbidden\n");
  host.request_stop();
  host.join();
  logCloseFile();
  configReadOnly = false;
}

}  // namespace
}  // namespace kv
