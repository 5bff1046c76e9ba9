// The sign-in host on loopback with a settings folder paired with the fake
// Mac: the three routes it serves, the ones it does not, and a settings
// folder it leaves exactly as it found it.
#include "systemhost/signinhost.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/tcplisten.h"
#include "core/app.h"
#include "tests/core/testutil.h"
#include "tests/support/env_guard.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_drives.h"
#include "tests/support/fake_mac.h"
#include "tests/support/instant_clock.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using testing::tempDir;

class fakeStreams final : public streamServiceNotBuilt {
 public:
  httpResponse hStream(App&, httpRequest&, httpExchange&) override { return httpResponse::text(200, "stream"); }
};

uint16_t unusedPort() {
  auto l = tcpListener::listen("127.0.0.1", 0);
  return l ? (*l)->port() : 0;
}

// The process-wide switch the sign-in host turns on (settings only read),
// put back after.
struct signInCase {
  testing::envGuard env{{"TESMORA_HOME", std::nullopt}, {"TESMORA_PORT", std::nullopt}};
  tempDir data{"signin-data"};
  tempDir home{"signin-home"};
  signInHostDeps d;
  explicit signInCase(Clock& clock) : d{.clock = clock} {
    d.dataDir = data.path();
    d.discovery = false;
    d.bindAddr = "127.0.0.1";
    d.makeApp = [](Config cfg, int port, int uiPort) {
      appServices s = defaultServices(systemClock(), std::make_shared<systemAppNetwork>());
      s.drv = std::make_shared<fakeDrives>();
      s.tasks = {};
      peerServices h;
      h.stream = std::make_shared<fakeStreams>();
      return newApp(std::move(cfg), port, uiPort, std::move(s), std::move(h));
    };
  }
  ~signInCase() {
    logCloseFile();
    configReadOnly = false;
  }
  std::string log() const { return readFile(data.path() / "signin.log", 1 << 20).value_or(""); }
};

TEST(SignInHost, ServesThePairedMacOnlyItsThreeRoutesAndSavesNothing) {
  signInCase c{systemClock()};
  test::fakeMac mac;
  Config cfg;
  cfg.deviceId = "pc0123";
  cfg.deviceName = "Desk";
  mac.pair(cfg);
  auto text = encodeConfig(cfg, false);
  ASSERT_TRUE(text);
  ASSERT_TRUE(writeFilePrivate(c.home.path() / "config.json", *text));
  uint16_t port = unusedPort();
  c.env.set("TESMORA_PORT", std::to_string(port));

  std::jthread host([&](std::stop_token st) { runSignInHost(c.home.path().string(), c.d, st); });
  ASSERT_TRUE(test::eventually([&] { return bool(mac.send(port, test::fakeMac::make("GET", "/v1/hello"))); },
                               [] { std::this_thread::sleep_for(20ms); }));
  auto hello = mac.send(port, test::fakeMac::make("GET", "/v1/hello"));
  EXPECT_EQ(hello->status, 200);
  EXPECT_NE(hello->body.find("Desk"), std::string::npos) << hello->body;
  auto info = mac.info(port, "GET");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200) << info->body;
  auto stream = mac.send(port, test::fakeMac::make("GET", "/v1/stream"));
  EXPECT_EQ(stream->status, 200);
  EXPECT_EQ(stream->body, "stream\n");
  for (const char* path : {"/v1/msg/clip", "/v1/pair", "/v1/shell", "/v1/clipimg"}) {
    auto r = mac.send(port, test::fakeMac::make("POST", path, "{}"));
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
  // An info exchange with a bad signature changes nothing either.
  (void)mac.send(port, test::fakeMac::make("POST", "/v1/info", "{}", std::nullopt, std::string("bad")));
  host.request_stop();
  host.join();

  EXPECT_EQ(readFile(c.home.path() / "config.json", 1 << 20).value_or(""), *text);
  std::set<std::string> files;
  for (auto& e : std::filesystem::directory_iterator(c.home.path())) files.insert(e.path().filename().string());
  EXPECT_EQ(files, std::set<std::string>{"config.json"});
  EXPECT_NE(c.log().find("signin: serving the sign-in screen for Desk on :" + std::to_string(port)), std::string::npos)
      << c.log();
}

TEST(SignInHost, RefusesAFolderItMustNotReadAsSystem) {
  signInCase c{systemClock()};
  std::vector<std::string> folders = {"relative\\settings", "settings", (c.home.path() / "missing").string()};
#ifndef _WIN32
  std::filesystem::create_symlink(c.home.path(), c.data.path() / "link");
  folders.push_back((c.data.path() / "link").string());
  std::filesystem::create_symlink(c.home.path() / "elsewhere.json", c.home.path() / "config.json");
  folders.push_back(c.home.path().string());
#endif
  for (auto& f : folders) {
    EXPECT_EQ(runSignInHost(f, c.d), 0);
    EXPECT_FALSE(configReadOnly.load()) << f;
  }
  size_t n = 0;
  for (size_t at = c.log().find("signin: bad settings folder"); at != std::string::npos;
       at = c.log().find("signin: bad settings folder", at + 1))
    n++;
  EXPECT_EQ(n, folders.size()) << c.log();
}

TEST(SignInHost, AnUnpairedPCWaitsThirtySecondsAndEnds) {
  testing::instantClock clock;
  signInCase c{clock};
  Config cfg;
  cfg.deviceId = "pc0123";
  cfg.deviceName = "Desk";
  auto text = encodeConfig(cfg, false);
  ASSERT_TRUE(writeFilePrivate(c.home.path() / "config.json", *text));
  EXPECT_EQ(runSignInHost(c.home.path().string(), c.d), 0);
  EXPECT_EQ(clock.sleeps<std::chrono::seconds>(), (std::vector<long long>{30}));
  EXPECT_NE(c.log().find("signin: this PC is not paired, nothing to serve"), std::string::npos) << c.log();
  EXPECT_EQ(readFile(c.home.path() / "config.json", 1 << 20).value_or(""), *text);
}

}  // namespace
}  // namespace kv
