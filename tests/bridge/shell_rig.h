// An agent whose /v1/shell reaches a shell host, and the fake Mac that opens
// links to it over loopback.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "base/tasks.h"
#include "bridge/shell.h"
#include "core/app.h"
#include "core/handlers.h"
#include "tests/support/fake_mac.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_shell.h"

namespace kv::test {

class shellRoute final : public bridgeServiceNotBuilt {
 public:
  explicit shellRoute(std::shared_ptr<shellHost> h) : h_(std::move(h)) {}
  httpResponse hShell(App& app, httpRequest& req, httpExchange& ex) override { return h_->hShell(app, req, ex); }

 private:
  std::shared_ptr<shellHost> h_;
};

inline const long long shellT0 = 1'700'000'000;

class shellRig {
 public:
  explicit shellRig(std::shared_ptr<ptyStarter> pty) : host(std::make_shared<shellHost>(std::move(pty))) {
    clock.setUnixNanos(shellT0 * 1'000'000'000LL);
    peerServices ps;
    ps.bridge = std::make_shared<shellRoute>(host);
    agent = std::make_unique<runningAgent>(clock, &mac, ps);
  }
  ~shellRig() { stopAgentWhileTimeMoves(agent, clock); }

  result<std::unique_ptr<macShell>> open(macShell::request r = {}) { return macShell::open(mac, agent->port(), r); }
  std::unique_ptr<macShell> openLive(macShell::request r = {}) {
    auto s = open(std::move(r));
    EXPECT_TRUE(s) << (s ? "" : s.error().msg);
    if (!s) return nullptr;
    EXPECT_EQ((*s)->status(), 200) << (*s)->refusal();
    return std::move(*s);
  }
  // Moves fake time on until the condition holds (the output grace is on it).
  bool advanceUntil(const std::function<bool()>& cond) {
    return eventually([&] {
      clock.advance(std::chrono::milliseconds(250));
      return cond();
    });
  }

  fakeClock clock;
  fakeMac mac{fakeMac::with(clock)};
  std::shared_ptr<shellHost> host;
  std::unique_ptr<runningAgent> agent;
};

}  // namespace kv::test
