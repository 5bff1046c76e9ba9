// A control-panel server on a free loopback port over an App wired to fakes:
// a clock the test moves, drives in memory, a settings folder of its own and
// neighbours that record what the handlers asked of them.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/http.h"
#include "base/json.h"
#include "base/tasks.h"
#include "core/app.h"
#include "panel/remote_ui.h"
#include "panel/ui.h"
#include "tests/panel/panel_fakes.h"
#include "tests/support/env_guard.h"
#include "tests/support/fake_drives.h"

namespace kv::panelrig {

using namespace std::chrono_literals;

struct rig {
  std::filesystem::path home;
  kv::testing::envGuard homeBack{"TESMORA_HOME"};
  fakeClock clock;
  std::shared_ptr<fakeDrives> drv = std::make_shared<fakeDrives>();
  std::unique_ptr<App> app;
  std::shared_ptr<fakeHost> host = std::make_shared<fakeHost>();
  std::shared_ptr<fakeUpkeep> upkeep = std::make_shared<fakeUpkeep>();
  std::shared_ptr<fakeApps> apps = std::make_shared<fakeApps>();
  std::shared_ptr<fakeBridge> bridge = std::make_shared<fakeBridge>();
  std::shared_ptr<fakeSystemHost> sysHost = std::make_shared<fakeSystemHost>();
  // The fakes above; a test may hand in others before start().
  panelNeighbours nb{.host = host,
                     .bridge = bridge,
                     .upkeep = upkeep,
                     .apps = apps,
                     .link = std::make_shared<fakeLink>(),
                     .systemHost = sysHost};
  std::unique_ptr<panelServer> srv;
  std::jthread th;

  explicit rig(std::optional<Peer> peer = std::nullopt, peerServices handlers = {}) {
    home = std::filesystem::temp_directory_path() / ("kv-panel-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(home);
    setEnv("TESMORA_HOME", home.string());
    Config c;
    c.deviceId = "pc00112233445566";
    c.deviceName = "Desk";
    c.peer = std::move(peer);
    if (c.peer) c.pairKey = std::string(64, 'a');
    appServices s{.clock = clock,
                  .net = std::make_shared<appNetworkNotBuilt>(),
                  .neighbours = std::make_shared<appNeighboursNotBuilt>(),
                  .drv = drv};
    app = std::make_unique<App>(std::move(c), 47800, 0, std::move(s), std::move(handlers));
  }

  ~rig() {
    stopAll();
    app.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }

  // Ends the server and drops its neighbours (and the tasks they run on the
  // App) while the App and whatever the test's fakes use are still there.
  void stopAll() {
    if (srv) srv->stop();
    if (th.joinable()) th.join();
    srv.reset();
    nb = panelNeighbours{};
  }

  // Starts the server with the neighbours as the test left them; the remote
  // part is the real one over this App unless the test handed in its own.
  void start() {
    if (!nb.remote) nb.remote = std::make_shared<remoteUI>(*app, nb);
    srv = std::make_unique<panelServer>(*app, nb, 0);
    ASSERT_TRUE(srv->listen());
    th = std::jthread([this](std::stop_token st) { srv->serve(st); });
  }

  uint16_t port() const { return srv->port(); }

  httpClientResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                          httpHeaders headers = {}) {
    httpClientRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port()) + path;
    r.headers = std::move(headers);
    r.body = body;
    r.timeout = 10s;
    auto res = httpDo(r);
    EXPECT_TRUE(res) << path << ": " << (res ? "" : res.error().msg);
    return res ? *res : httpClientResponse{};
  }

  // An action: POST with X-Tesmora "1"; the decoded {"msg", "ok"} reply.
  json act(const std::string& path, const json& values = json::object()) {
    httpHeaders h;
    h.set("X-Tesmora", "1");
    auto r = call("POST", path, dumpJSON(values), h);
    EXPECT_EQ(r.status, 200) << path;
    auto j = parseJSON(r.body);
    EXPECT_TRUE(j) << path << ": " << r.body;
    return j ? *j : json();
  }

  json status() {
    auto r = call("GET", "/api/status");
    auto j = parseJSON(r.body);
    EXPECT_TRUE(j) << r.body;
    return j ? *j : json();
  }
};

inline json okMsg(const std::string& msg) { return json{{"msg", msg}, {"ok", true}}; }
inline json failMsg(const std::string& msg) { return json{{"msg", msg}, {"ok", false}}; }

}  // namespace kv::panelrig
