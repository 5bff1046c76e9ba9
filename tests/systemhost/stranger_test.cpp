// The token goes only to the host: a listener that runs another program,
// or one whose program cannot be told and that cannot prove it holds the
// token, never receives it.
#include <gtest/gtest.h>

#include <thread>

#include "base/tcplisten.h"
#include "systemhost/hostclient.h"
#include "tests/systemhost/hostfixture.h"

namespace kv {
namespace {

using testing::goodToken;
using testing::tempDir;
using testing::testHost;

// Accepts one connection, optionally says its line, and keeps what came.
class listeningStranger {
 public:
  explicit listeningStranger(std::string say = "") {
    l_ = std::move(*tcpListener::listen("127.0.0.1", 0));
    th_ = std::jthread([this, say]() mutable {
      auto c = l_->accept();
      if (!c) return;
      (*c)->setReadTimeout(std::chrono::milliseconds(1500));
      char buf[256];
      while (auto n = (*c)->read(buf, sizeof buf)) {
        std::lock_guard lk(mu_);
        got_.append(buf, *n);
        if (!say.empty() && got_.find('\n') != std::string::npos) {
          (void)(*c)->writeAll(say);
          say.clear();
        }
      }
    });
  }
  uint16_t port() const { return l_->port(); }
  std::string got() {
    th_.join();
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::unique_ptr<tcpListener> l_;
  std::mutex mu_;
  std::string got_;
  std::jthread th_;
};

// Listener facts that cannot read any program's image.
class unreadableImages final : public hostListenerFacts {
 public:
  std::vector<uint32_t> listenerPids(uint16_t port) override { return systemListenerFacts()->listenerPids(port); }
  std::string imagePath(uint32_t) override { return ""; }
  bool samePath(const std::string&, const std::string&) override { return false; }
};

TEST(HostStranger, AnotherProgramOnThePortNeverSeesTheToken) {
  listeningStranger s;
  tempDir d("stranger");
  auto o = testing::clientOptions(d, s.port());
  o.hostExe = d.path() / "KelvaraHost.exe";  // not what listens
  hostClient client(o);
  auto r = client.dialHost("desktop");
  ASSERT_FALSE(r);
  // Where the listener's program can be read (Linux, Windows) it is refused
  // at once; where it cannot (Wine) it is asked for a proof it cannot give.
  std::string got = s.got();
  EXPECT_EQ(got.find(goodToken), std::string::npos) << got;
  EXPECT_TRUE(got.empty() || got.starts_with("prove ")) << got;
  // Our own program listening is trusted, which every other test relies on.
  testHost host;
  hostClient ours(testing::clientOptions(d, host.port()));
  EXPECT_TRUE(ours.dialHost("desktop"));
}

TEST(HostStranger, AnUnreadableListenerMustProveItHoldsTheToken) {
  tempDir d("prove");
  {
    // The real host answers the challenge and then serves the command.
    testHost host;
    auto o = testing::clientOptions(d, host.port());
    o.listeners = std::make_shared<unreadableImages>();
    hostClient client(o);
    auto r = client.dialHost("desktop");
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->rest, "Default 9");
  }
  // A stranger cannot: it sees the challenge and nothing more.
  listeningStranger s("proof " + std::string(64, '0') + "\n");
  auto o = testing::clientOptions(d, s.port());
  o.listeners = std::make_shared<unreadableImages>();
  hostClient client(o);
  auto r = client.dialHost("desktop");
  ASSERT_FALSE(r);
  std::string got = s.got();
  EXPECT_TRUE(got.starts_with("prove ")) << got;
  EXPECT_EQ(got.find(goodToken), std::string::npos);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1);
}

// Listener facts whose one listener may start running another program
// under the same id, as a reused id does.
class changingImage final : public hostListenerFacts {
 public:
  std::string image;
  std::vector<uint32_t> listenerPids(uint16_t) override { return {7}; }
  std::string imagePath(uint32_t) override { return image; }
  bool samePath(const std::string& a, const std::string& b) override { return a == b; }
};

TEST(HostStranger, TheListenersProgramIsLookedAtOnEveryDial) {
  testHost host;
  tempDir d("reused");
  auto o = testing::clientOptions(d, host.port());
  auto facts = std::make_shared<changingImage>();
  facts->image = o.hostExe.string();
  o.listeners = facts;
  hostClient client(o);
  ASSERT_TRUE(client.dialHost("desktop"));
  facts->image = (d.path() / "other").string();
  auto r = client.dialHost("desktop");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("not the system host"), std::string::npos) << r.error().msg;
}

}  // namespace
}  // namespace kv
