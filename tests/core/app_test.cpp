#include <gtest/gtest.h>

#include <thread>

#include "tests/core/app_rig.h"
#include "tests/support/eventually.h"
#include "tests/support/app_access.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using rig::appRig;

// The App's tasks run on their own threads. Under Wine on a busy machine a
// first pass (which starts a process for the Tailscale scan) can take
// several seconds.
using test::eventually;

// Lets the loop settle after a clock move, then reports the count.
size_t settled(const std::function<size_t()>& count) {
  std::this_thread::sleep_for(150ms);
  return count();
}

TEST(App, NewAppPublishesAndLoads) {
  Config c;
  c.deviceId = "pc00112233445566";
  c.pcScreen = true;
  // Saved credentials, and the PC-screen setting noted as it is published.
  struct savedAll final : appNeighbours {
    std::optional<bool> published;
    std::string loadSecret() override { return "mac-pass"; }
    std::pair<std::string, std::string> loadShareCred() override { return {"tesmora", "share-pass"}; }
    void publishPCScreen(bool on) override { published = on; }
  };
  auto saved = std::make_shared<savedAll>();
  std::optional<bool>& published = saved->published;
  appServices s = defaultServices(systemClock(), std::make_shared<systemAppNetwork>());
  s.neighbours = saved;
  auto a = newApp(c, 47810, 47811, s);
  EXPECT_EQ(published, std::optional<bool>(true));
  std::lock_guard lk(inside(*a).mu);
  EXPECT_EQ(inside(*a).port, 47810);
  EXPECT_EQ(inside(*a).uiPort, 47811);
  EXPECT_EQ(inside(*a).mode, "offline");
  EXPECT_TRUE(inside(*a).seen.empty());
  EXPECT_EQ(inside(*a).secret, "mac-pass");
  EXPECT_EQ(inside(*a).shareUser, "tesmora");
  EXPECT_EQ(inside(*a).sharePass, "share-pass");
}

// A rig whose every task records when it starts.
struct taskRig : appRig {
  std::mutex mu;
  std::vector<std::string> started;

  explicit taskRig(std::optional<Peer> peer = std::nullopt) : appRig(std::move(peer)) {
    appServices s = inside(*app).svc;
    auto rec = [this](const char* name) {
      return [this, name](App&, std::stop_token) {
        std::lock_guard lk(mu);
        started.push_back(name);
      };
    };
    s.tasks = {};
    for (const char* name : {"discoveryListen", "discoveryBroadcast", "servePeer"}) s.tasks.add(rec(name));
    s.tasks.add(afterDelay(5s, rec("heartbeatLoop")));
    for (const char* name :
         {"updateLoop", "firstRunSetup", "ensureMediaTools", "clipLoop", "watchGames", "gameModeLoop"})
      s.tasks.add(rec(name));
    Config c;
    {
      std::lock_guard lk(inside(*app).mu);
      c = inside(*app).cfg;
    }
    app = newApp(std::move(c), 47800, 47801, std::move(s));
  }
  std::vector<std::string> names() {
    std::lock_guard lk(mu);
    return started;
  }
};

TEST(App, RunStartsEveryTaskAndTheHeartbeatAfterFiveSeconds) {
  taskRig r;
  r.app->run();
  r.app->run();  // a second call starts nothing more
  ASSERT_TRUE(eventually([&] { return r.names().size() == 9; }));
  auto n = r.names();
  EXPECT_EQ(std::count(n.begin(), n.end(), "heartbeatLoop"), 0);
  settled([&] { return r.names().size(); });
  r.clock.advance(4999ms);
  EXPECT_EQ(settled([&] { return r.names().size(); }), 9u);
  r.clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return r.names().size() == 10; }));
  EXPECT_EQ(r.names().back(), "heartbeatLoop");
  r.app->stop();
}

TEST(App, MainLoopRhythmAndMergedKicks) {
  appRig r(rig::macPeer({"10.0.0.5"}));
  // Every pass probes twice (before and after the Tailscale scan).
  auto passes = [&] { return r.asked().size() / 2; };
  auto hold = std::make_shared<std::atomic<bool>>(false);
  r.nw->info["10.0.0.5"].before = [hold] {
    while (*hold) std::this_thread::sleep_for(1ms);
  };
  r.app->run();
  ASSERT_TRUE(eventually([&] { return passes() == 1; }));
  EXPECT_EQ(settled(passes), 1u);

  // Three kicks during a pass make one more pass.
  *hold = true;
  r.app->wake();
  ASSERT_TRUE(eventually([&] { return r.asked().size() == 3; }));
  r.app->wake();
  r.app->wake();
  r.app->wake();
  *hold = false;
  ASSERT_TRUE(eventually([&] { return passes() == 3; }));
  EXPECT_EQ(settled(passes), 3u);

  // A kick does not move the 5 s rhythm: 3 s in, a kick; 2 s later the tick.
  r.clock.advance(3s);
  EXPECT_EQ(settled(passes), 3u);
  r.app->wake();
  ASSERT_TRUE(eventually([&] { return passes() == 4; }));
  r.clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return passes() == 5; }));
  EXPECT_EQ(settled(passes), 5u);
  r.clock.advance(4s);
  EXPECT_EQ(settled(passes), 5u);
  r.clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return passes() == 6; }));
  r.app->stop();
}

TEST(App, AccountPairingStartsAfterEightSecondsThenEverySix) {
  appRig r;
  // The rig's network with an account service that counts its calls.
  struct countedAccount final : rig::rigNetwork {
    using rigNetwork::rigNetwork;
    std::atomic<int> calls{0};
    result<json> accountCall(const std::string&, const json&, const std::string&) override {
      ++calls;
      return fail("offline");
    }
  };
  auto counted = std::make_shared<countedAccount>(r.nw);
  std::atomic<int>* calls = &counted->calls;
  appServices s = inside(*r.app).svc;
  s.net = counted;
  Config c;
  c.deviceId = "pc00112233445566";
  c.accountToken = "tok";
  r.app = newApp(c, 47800, 47801, s);
  r.app->run();
  auto n = [&] { return static_cast<size_t>(calls->load()); };
  settled(n);  // the task is asleep before the clock moves
  r.clock.advance(7s);
  EXPECT_EQ(settled(n), 0u);
  r.clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return n() == 1; }));
  settled(n);  // the task is asleep again before the clock moves
  r.clock.advance(5s);
  EXPECT_EQ(settled(n), 1u);
  r.clock.advance(1s);
  ASSERT_TRUE(eventually([&] { return n() == 2; }));
  r.app->stop();
}

TEST(App, StopEndsTheTasks) {
  appRig r(rig::macPeer({"10.0.0.5"}));
  r.app->run();
  ASSERT_TRUE(eventually([&] { return !r.asked().empty(); }));
  // The tasks end on the stop, not when their fake-clock waits run out
  // (never, here): a generous bound for a busy machine.
  auto t0 = std::chrono::steady_clock::now();
  r.app->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

}  // namespace
}  // namespace kv
