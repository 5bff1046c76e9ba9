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
  std::string ownerId(uint32_t) override { return ""; }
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
  std::string owner;
  std::vector<uint32_t> listenerPids(uint16_t) override { return {7}; }
  std::string imagePath(uint32_t) override { return image; }
  std::string ownerId(uint32_t) override { return owner; }
  bool samePath(const std::string& a, const std::string& b) override { return a == b; }
};

TEST(HostStranger, TheListenersProgramAndAccountAreLookedAtOnEveryDial) {
  testHost host;
  tempDir d("reused");
  fakeClock clock;
  auto o = testing::clientOptions(d, host.port(), goodToken, &clock);
  auto facts = std::make_shared<changingImage>();
  o.listeners = facts;
  hostClient client(o);
  struct {
    std::string image, owner;
    bool reached;
  } cases[] = {
      {o.hostExe.string(), o.hostOwner, true},
      // Our program started by another user, as anyone may start it.
      {o.hostExe.string(), "S-1-5-21-1-2-3-1001", false},
      // The owner cannot be read: the proof decides, and the real host gives it.
      {o.hostExe.string(), "", true},
      // The id now runs another program.
      {(d.path() / "other").string(), o.hostOwner, false},
  };
  for (auto& c : cases) {
    facts->image = c.image;
    facts->owner = c.owner;
    auto r = client.dialHost("desktop");
    EXPECT_EQ(bool(r), c.reached) << c.image << " " << c.owner;
    if (!r) {
      EXPECT_NE(r.error().msg.find("not the system host"), std::string::npos) << r.error().msg;
    }
    clock.advance(std::chrono::seconds(61));
  }
  // The token went out only on the two dials that reached the host.
  std::string got = host.received();
  size_t sent = 0;
  for (size_t at = got.find(goodToken); at != std::string::npos; at = got.find(goodToken, at + 1)) sent++;
  EXPECT_EQ(sent, 2u) << got;
}

// Anyone may start our own program as a host with folders and a token of
// their choosing, and it runs our image: the agent asks it for a proof it
// cannot give, sends it nothing more, and then leaves the port alone.
TEST(HostStranger, ASecondHostWithItsOwnTokenGetsNoToken) {
  testHost planted(std::string(64, 'c'));
  tempDir d("planted");
  fakeClock clock;
  hostClient client(testing::clientOptions(d, planted.port(), goodToken, &clock));
  auto r = client.dialHost("desktop");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("not the system host"), std::string::npos) << r.error().msg;
  auto again = client.dialHost("desktop");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().msg, "system host not answering");
  EXPECT_EQ(planted.conns, 1);
  std::string got = planted.received();
  EXPECT_TRUE(got.starts_with("prove ")) << got;
  EXPECT_EQ(got.find(goodToken), std::string::npos) << got;
  EXPECT_EQ(planted.h.seen(), std::vector<std::string>{});
  EXPECT_FALSE(client.hostState().reached);
}

}  // namespace
}  // namespace kv
