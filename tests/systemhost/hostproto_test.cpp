// The real host protocol end to end on loopback: handleHostConn against
// dialHost and its users, and a raw client where the client would never
// send what the case needs.
#include <gtest/gtest.h>

#include <chrono>

#include "base/net.h"
#include "systemhost/hostclient.h"
#include "tests/systemhost/hostfixture.h"

namespace kv {
namespace {

using testing::goodToken;
using testing::tempDir;
using testing::testHost;

// Sends bytes as they stand and reads to the end: what the host answered
// before it closed.
std::string rawExchange(uint16_t port, const std::string& bytes) {
  auto c = dialTCP("127.0.0.1", port, std::chrono::seconds(2));
  if (!c) return "dial failed";
  (*c)->setReadTimeout(std::chrono::seconds(5));
  (void)(*c)->writeAll(bytes);
  std::string got;
  char buf[4096];
  while (auto r = (*c)->read(buf, sizeof buf)) got.append(buf, *r);
  return got;
}

TEST(HostToken, OnlyExactlySixtyFourLowerHexAfterTrimming) {
  tempDir d("token");
  struct {
    std::string file;
    bool valid;
  } cases[] = {
      {goodToken, true},
      {goodToken + "\r\n", true},
      {"  " + goodToken + "\n", true},
      {goodToken.substr(1), false},
      {goodToken + "a", false},
      {std::string(64, 'A'), false},
      {"", false},
  };
  for (auto& c : cases) {
    (void)writeFilePrivate(d.path() / "host-token", c.file);
    EXPECT_EQ(hostToken(d.path() / "host-token"), c.valid ? goodToken : "") << c.file;
  }
  EXPECT_EQ(hostToken(d.path() / "missing"), "");
}

TEST(HostProtocol, TokenLineIsTrimmedAndComparedWhole) {
  testHost host;
  struct {
    std::string bytes;
    std::string reply;
  } cases[] = {
      {goodToken + "\ndesktop\n", "ok Default 9\n"},   {goodToken + "\r\ndesktop\r\n", "ok Default 9\n"},
      {goodToken.substr(1) + "\ndesktop\n", ""},       {goodToken + "b\ndesktop\n", ""},
      {std::string(1 << 20, 'a') + "\ndesktop\n", ""}, {"\ndesktop\n", ""},
  };
  for (auto& c : cases) EXPECT_EQ(rawExchange(host.port(), c.bytes), c.reply) << c.bytes.substr(0, 80);
}

TEST(HostProtocol, MalformedOrUnknownCommandsAreBadRequests) {
  testHost host;
  for (std::string cmd :
       std::vector<std::string>{"", "bogus", "Desktop", "kill 123", "agent", "agent a b", std::string(9000, 'x')}) {
    EXPECT_EQ(rawExchange(host.port(), goodToken + "\n" + cmd + "\n"), "err bad request\n") << cmd.substr(0, 40);
  }
  EXPECT_TRUE(host.h.seen().empty());
}

TEST(HostProtocol, VideoArgumentsAreCheckedBeforeAnythingStarts) {
  testHost host;
  tempDir d("video");
  hostClient client(testing::clientOptions(d, host.port()));
  for (const char* bad :
       {"video x264 30 8000", "video nvenc 9 8000", "video qsv 241 8000", "video qsv 30 499", "video qsv 30 300001",
        "video qsv 30", "video qsv 30 8000 x", "video QSV 30 8000", "video qsv 3O 8000", "video qsv -30 8000"}) {
    auto r = client.dialHost(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().msg, "err bad request") << bad;
  }
  EXPECT_TRUE(host.h.seen().empty());
  auto ok = client.dialHost("video qsv 240 300000");
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_EQ(ok->rest, "Default 9");
  // What the host streams after its line may already sit in the reader.
  std::string after = ok->buffered;
  char buf[16];
  ok->conn->setReadTimeout(std::chrono::seconds(5));
  while (after.size() < 3) {
    auto n = ok->conn->read(buf, sizeof buf);
    if (!n) break;
    after.append(buf, *n);
  }
  EXPECT_EQ(after, "FLV");
  auto nv = client.dialHost("video nvenc 10 500");
  ASSERT_TRUE(nv) << nv.error().msg;
  EXPECT_EQ(host.h.seen(), (std::vector<std::string>{"video qsv 240 300000", "video nvenc 10 500"}));
}

TEST(HostProtocol, WindowKillAndAgentAnswersAsBooleans) {
  testHost host;
  tempDir d("win");
  hostClient client(testing::clientOptions(d, host.port()));
  EXPECT_TRUE(client.hostWindow("win pos 1 2 3 4 5 6"));
  EXPECT_TRUE(client.hostWindow("kill 4242 My App.exe"));
  EXPECT_FALSE(client.hostWindow("agent eyJ4IjoxfQ"));
  host.h.windowAnswer = false;
  EXPECT_FALSE(client.hostWindow("win show 1 5"));
  EXPECT_EQ(host.h.seen(), (std::vector<std::string>{"win pos 1 2 3 4 5 6", "kill 4242|My App.exe", "agent eyJ4IjoxfQ",
                                                     "win show 1 5"}));
}

TEST(HostProtocol, StateTakesTheVersionFromTheLastField) {
  testHost host;
  tempDir d("state");
  hostClient client(testing::clientOptions(d, host.port()));
  auto s = client.hostState();
  EXPECT_TRUE(s.reached);
  EXPECT_TRUE(s.current);
  // No input desktop: "ok  9" still names the current version.
  host.h.desktop = "";
  s = client.hostState();
  EXPECT_TRUE(s.reached);
  EXPECT_TRUE(s.current);
}

TEST(HostProtocol, InputFramesReachTheHostInOrder) {
  testHost host;
  tempDir d("input");
  hostClient client(testing::clientOptions(d, host.port()));
  auto in = client.connectHelper();
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->second);  // version 9 takes scan codes
  std::string frames;
  for (auto [t, p] : {std::pair<char, std::string>{'K', "ab"}, {'X', "xyz"}, {'B', ""}}) {
    frames += t;
    for (int shift : {24, 16, 8, 0}) frames += static_cast<char>((p.size() >> shift) & 0xFF);
    frames += p;
  }
  ASSERT_TRUE(in->first->writeAll(frames));
  in->first->close();
  for (int i = 0; i < 200; i++) {
    {
      std::lock_guard lk(host.h.mu);
      if (host.h.input.size() == 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard lk(host.h.mu);
  EXPECT_EQ(host.h.input, (std::vector<std::pair<char, std::string>>{{'K', "ab"}, {'X', "xyz"}, {'B', ""}}));
}

// The cap at its limit: a newcomer takes the place of the oldest connection
// that has proven nothing (one already given up, then a silent one, then
// one that spoke without the right token), in all and within its user's
// places; it is refused only when every place holds a proven connection.
TEST(ConnectionCap, AtTheLimitTheOldestUnprovenMakesRoom) {
  connectionCap cap(3, 2);
  std::vector<std::string> closed;
  auto enter = [&](const std::string& name) { return cap.enter([&, name] { closed.push_back(name); }); };
  auto a = enter("a"), b = enter("b"), c = enter("c");
  ASSERT_TRUE(a && b && c);
  cap.spoke(*a);
  ASSERT_TRUE(cap.enterAs(*a, "u"));
  cap.proven(*a);
  cap.spoke(*b);  // spoke, no token yet
  auto d = enter("d");  // the silent c goes before the older b
  ASSERT_TRUE(d);
  EXPECT_EQ(closed, (std::vector<std::string>{"c"}));
  auto e = enter("e");  // d has not spoken either
  ASSERT_TRUE(e);
  EXPECT_EQ(closed, (std::vector<std::string>{"c", "d"}));
  cap.spoke(*e);
  auto f = enter("f");  // none silent left: the oldest unproven, b
  ASSERT_TRUE(f);
  EXPECT_EQ(closed, (std::vector<std::string>{"c", "d", "b"}));
  // Their tasks end later; leaving gives back only what they still held.
  for (auto* p : {b.get(), c.get(), d.get()}) cap.leave(*p);

  // u has a (proven) and now e, so f's place of u's is e's.
  ASSERT_TRUE(cap.enterAs(*e, "u"));
  cap.spoke(*f);
  ASSERT_TRUE(cap.enterAs(*f, "u"));
  EXPECT_EQ(closed.back(), "e");
  cap.proven(*f);
  // Another user is not held back by u's places.
  cap.leave(*e);
  auto g = enter("g");
  ASSERT_TRUE(g);
  EXPECT_TRUE(cap.enterAs(*g, "v"));
  cap.proven(*g);
  // All three proven: a newcomer is refused and nobody is closed.
  const auto before = closed.size();
  EXPECT_FALSE(enter("h"));
  EXPECT_EQ(closed.size(), before);
  // A place that is left is free again.
  cap.leave(*g);
  EXPECT_TRUE(enter("i"));
}

TEST(HostClient, SilenceAfterASilentCloseNotAfterARefusedConnect) {
  fakeClock clock;
  tempDir d("stamp");
  // Nothing listens: every call dials again.
  uint16_t freePort = [] {
    auto l = tcpListener::listen("127.0.0.1", 0);
    return (*l)->port();
  }();
  hostClient absent(testing::clientOptions(d, freePort, goodToken, &clock));
  for (int i = 0; i < 2; i++) {
    auto r = absent.dialHost("desktop");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().msg, "system host not answering");
  }
  // A host that holds another token closes without a word.
  testHost host(std::string(64, 'c'));
  auto o = testing::clientOptions(d, host.port(), goodToken, &clock);
  o.listeners = std::make_shared<testing::trustingListeners>();
  hostClient client(o);
  auto first = client.dialHost("desktop");
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().msg, "system host not answering");
  int dialed = host.conns;
  auto again = client.dialHost("desktop");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().msg, "system host not answering");
  EXPECT_EQ(host.conns, dialed);
  clock.advance(std::chrono::seconds(61));
  auto later = client.dialHost("desktop");
  ASSERT_FALSE(later);
  EXPECT_NE(later.error().msg, "system host not answering");
  // A refusal by the host ("err ...") is an answer: no pause follows.
  testHost fine;
  hostClient c2(testing::clientOptions(d, fine.port(), goodToken, &clock));
  EXPECT_FALSE(c2.dialHost("bogus"));
  EXPECT_TRUE(c2.dialHost("desktop"));
}

TEST(HostClient, NoTokenNoDial) {
  tempDir d("none");
  hostClient::options o{.clock = systemClock()};
  o.tokenFile = d.path() / "host-token";
  hostClient client(o);
  auto r = client.dialHost("desktop");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "system host not installed");
  EXPECT_FALSE(client.hostState().reached);
  EXPECT_FALSE(client.connectHelper());
}

}  // namespace
}  // namespace kv
