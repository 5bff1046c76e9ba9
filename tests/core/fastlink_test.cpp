#include "core/fastlink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "core/peer.h"
#include "core/sign.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_mac.h"
#include "tests/support/fast_peer.h"
#include "tests/support/kcp_client.h"

namespace kv {
namespace {

using bytes = std::vector<std::uint8_t>;
using test::fastPeer;
using test::streamFrame;
using namespace std::chrono_literals;

bytes randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  bytes b(n);
  for (auto& c : b) c = std::uint8_t(rng());
  return b;
}

bytes asBytes(std::string_view s) { return bytes(s.begin(), s.end()); }

std::uint32_t msNow() {
  return std::uint32_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Settings that keep the timers out of the way unless a test wants them.
fastLinkSettings quiet(Clock& clock) {
  fastLinkSettings s{.clock = clock};
  s.keepAlive = 1h;
  s.closeLinger = 50ms;
  return s;
}

// The listener's surroundings: the agent's own rule for who may open a
// conversation, the Mac's addresses as the test names them, and a local leg
// that is refused (and counted).
class refusedLeg final : public fastLinkEnds {
 public:
  std::atomic<int> dials = 0;
  std::function<bool(const std::string& ip)> mac;
  bool allowed(const std::string& ip) override { return agent_.allowed(ip); }
  bool preferred(const std::string& ip) override { return mac && mac(ip); }
  result<std::unique_ptr<netConn>> dial() override {
    dials++;
    return fail("dial tcp 127.0.0.1: connection refused");
  }

 private:
  peerServerEnds agent_{0, 0ms};
};

// Fake time for the stream's timers that also shows what they wait for:
// a wait is recorded only while it really blocks, so a recorded deadline
// of now + d says a task computed it at the current fake time and parked.
class watchedClock final : public Clock {
 public:
  steadyTime now() const override { return fake_.now(); }
  long long unixNanos() const override { return fake_.unixNanos(); }
  bool waitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, std::stop_token stop,
                 steadyTime deadline, const std::function<bool()>& pred) override {
    if (pred()) return true;
    {
      std::lock_guard g(mu_);
      waits_.insert(deadline);
    }
    bool r = fake_.waitUntil(lk, cv, stop, deadline, pred);
    std::lock_guard g(mu_);
    waits_.erase(waits_.find(deadline));
    return r;
  }
  void advance(std::chrono::nanoseconds d) { fake_.advance(d); }
  // Waits (real time, as a guard against hanging) until at least n tasks
  // are parked with a deadline d from now.
  bool waitingFor(std::chrono::nanoseconds d, std::size_t n = 1) {
    return fastPeer::waitFor(
        [&] {
          std::lock_guard g(mu_);
          return waits_.count(now() + std::chrono::duration_cast<steadyTime::duration>(d)) >= n;
        },
        10s);
  }

 private:
  fakeClock fake_;
  std::mutex mu_;
  std::multiset<steadyTime> waits_;
};

// One conversation in memory: the server side's session with a fastConn
// over it, and the separate KCP client as the Mac's end.
class memLink {
 public:
  explicit memLink(fastLinkSettings s = quiet(systemClock()), test::kcpClient::settings mac = {})
      : server_(
            msNow,
            [this](const std::string&, std::span<const std::uint8_t> p) {
              std::lock_guard lk(mu_);
              toClient_.emplace_back(p.begin(), p.end());
            },
            [this](const std::shared_ptr<kcpSession>& ss) {
              ss->tune([](kcpBlock& k) { tuneFast(k, 10); });
              session_ = ss;
              return true;
            }),
        client_(
            7, [this](bytes d) { server_.input(key_, d); }, mac) {
    // A keep-alive frame opens the conversation without adding data.
    client_.write(bytes{2, 0, 0});
    client_.tick(msNow());
    conn = newFastConn(session_, s);
  }
  ~memLink() { conn.reset(); }  // its close frame still goes through the server

  // Moves datagrams and timers along for a while; collects what arrives.
  void pump(std::chrono::milliseconds d = 30ms) {
    auto until = std::chrono::steady_clock::now() + d;
    do {
      std::vector<bytes> got;
      {
        std::lock_guard lk(mu_);
        got.swap(toClient_);
      }
      for (auto& p : got) client_.input(p, msNow());
      client_.tick(msNow());
      server_.update();
      auto part = client_.take();
      stream_.insert(stream_.end(), part.begin(), part.end());
      std::this_thread::sleep_for(1ms);
    } while (std::chrono::steady_clock::now() < until);
  }
  // Pumps until done holds (checked between rounds) or the limit passes.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    return test::eventually(
        done, [&] { pump(1ms); }, limit);
  }
  // Writes on the client's side and pumps until the server has it all.
  void send(const bytes& raw) {
    client_.write(raw);
    pumpUntil([&] { return client_.idle(); });
  }
  std::vector<streamFrame> frames() const { return test::parseFrames(stream_); }
  kcpSession& session() { return *session_; }

  std::unique_ptr<fastConn> conn;

 private:
  const std::string key_ = udpPeerKey("192.168.1.20", 50000);
  std::mutex mu_;
  std::vector<bytes> toClient_;
  std::shared_ptr<kcpSession> session_;
  kcpServer server_;
  test::kcpClient client_;
  bytes stream_;
};

TEST(FastConn, AWriteGoesOutAsDataFramesOfAtMost32768Bytes) {
  memLink l;
  const bytes data = randomBytes(100000, 1);
  auto [sent, ok] = l.conn->write(data);
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_EQ(sent, 100000u);
  l.pumpUntil([&] { return l.frames().size() == 4; });
  auto frames = l.frames();
  std::vector<std::size_t> sizes;
  for (auto& f : frames) {
    EXPECT_EQ(f.kind, 0);
    sizes.push_back(f.payload.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{32768, 32768, 32768, 1696}));
  EXPECT_TRUE(test::frameData(frames) == data);
}

TEST(FastConn, ReadTakesDataFramesSkipsOthersAndEndsAtClose) {
  memLink l;
  bytes in;
  for (const bytes& f : {test::frameBytes(0, asBytes("ab")), test::frameBytes(7, asBytes("zzz")),
                         test::frameBytes(0, {}), test::frameBytes(2, {}), test::frameBytes(0, asBytes("cd")),
                         test::frameBytes(1, {}), test::frameBytes(0, asBytes("ef"))})
    in.insert(in.end(), f.begin(), f.end());
  l.send(in);
  std::string got;
  char buf[3];
  for (;;) {
    auto r = l.conn->read(buf, sizeof buf);
    if (!r) {
      EXPECT_EQ(r.error().msg, "EOF");
      break;
    }
    got.append(buf, *r);
  }
  EXPECT_EQ(got, "abcd");
}

TEST(FastConn, AfterCloseWritesFailWhileTheCloseFrameGoesOut) {
  fastLinkSettings s = quiet(systemClock());
  s.closeLinger = 1h;  // here the acknowledgement ends it, not the linger
  memLink l(s);
  ASSERT_TRUE(l.conn->writeAll("x", 1));
  l.conn->close();
  l.conn->close();  // only the first acts
  auto [sent, err] = l.conn->write(asBytes("late"));
  EXPECT_EQ(sent, 0u);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().msg, "use of closed network connection");
  EXPECT_FALSE(l.conn->frame(fastKind::keepAlive, {}));
  char c;
  EXPECT_FALSE(l.conn->read(&c, 1));

  l.pumpUntil([&] { return l.frames().size() == 2; });
  EXPECT_EQ(l.frames(), (std::vector<streamFrame>{{0, asBytes("x")}, {1, {}}}));
  // Once the Mac has acknowledged everything the conversation goes, its
  // place under the bounds free for the next one.
  EXPECT_TRUE(l.pumpUntil([&] { return l.session().closed(); }, 30s));
}

TEST(FastConn, AnUnacknowledgedCloseLingersBeforeTheConversationGoes) {
  fastLinkSettings s = quiet(systemClock());
  s.closeLinger = 2s;
  memLink l(s);
  ASSERT_TRUE(l.conn->writeAll("x", 1));
  l.conn->close();
  // Nothing is pumped to the Mac, so nothing is acknowledged: the
  // conversation stays for the linger, then goes.
  EXPECT_FALSE(l.session().closed());
  EXPECT_TRUE(fastPeer::waitFor([&] { return l.session().closed(); }, 30s));
}

TEST(FastConn, AnAnswerStillInFlightAtCloseArrivesWholeBeforeTheConversationGoes) {
  // A Mac with a small window that takes a round trip per window: the
  // answer's tail needs many times the linger after the close to get
  // through, and the conversation must stay for all of it.
  // The linger is kept well above the pause between rounds, whose real
  // length a loaded machine or Wine's timers can stretch.
  fastLinkSettings s = quiet(systemClock());
  s.closeLinger = 150ms;
  memLink l(s, {.recvWindow = 32});
  const bytes data = randomBytes(1 << 20, 4);
  ASSERT_TRUE(l.conn->write(data).second);
  l.conn->close();
  ASSERT_TRUE(test::eventually([&] { return l.session().closed(); },
                               [&] {
                                 l.pump(1ms);
                                 std::this_thread::sleep_for(20ms);  // less than the linger between acknowledgements
                               }));
  auto frames = l.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), (streamFrame{1, {}}));
  EXPECT_TRUE(test::frameData(frames) == data) << test::frameData(frames).size() << " of " << data.size();
}

TEST(FastConn, AMacThatStopsAcknowledgingAfterACloseLetsTheConversationGo) {
  fastLinkSettings s = quiet(systemClock());
  s.writeDeadline = 300ms;
  memLink l(s, {.recvWindow = 128});
  ASSERT_TRUE(l.conn->write(randomBytes(1 << 20, 5)).second);
  l.conn->close();
  l.pump(1ms);  // some of it acknowledged, then the Mac goes quiet
  EXPECT_TRUE(fastPeer::waitFor([&] { return l.session().closed(); }, 30s));
}

TEST(FastConn, AKeepAliveGoesOutEveryTwoSeconds) {
  watchedClock clock;
  fastLinkSettings s = quiet(clock);
  s.keepAlive = 2s;
  memLink l(s);
  for (std::size_t i = 1; i <= 3; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clock.waitingFor(2s));
    clock.advance(1999ms);
    l.pump(20ms);
    EXPECT_EQ(l.frames().size(), i - 1);
    clock.advance(1ms);
    EXPECT_TRUE(l.pumpUntil([&] { return l.frames().size() == i; }));
  }
  for (auto& f : l.frames()) EXPECT_EQ(f, (streamFrame{2, {}}));
}

TEST(FastConn, TwelveSecondsWithoutAnyFrameEndTheRead) {
  watchedClock clock;
  fastLinkSettings s = quiet(clock);
  ASSERT_EQ(s.readDeadline, 12s);
  memLink l(s);
  auto reading = std::async(std::launch::async, [&] {
    char buf[16];
    auto r = l.conn->read(buf, sizeof buf);
    return r ? std::string("data") : r.error().msg;
  });
  ASSERT_TRUE(clock.waitingFor(12s));
  // A keep-alive, or a frame of a kind we do not know, just before the
  // deadline gives a fresh allowance.
  for (const bytes& f : {test::frameBytes(2, {}), test::frameBytes(9, asBytes("?")), test::frameBytes(2, {})}) {
    clock.advance(11999ms);
    l.send(f);
    ASSERT_TRUE(clock.waitingFor(12s)) << "the reader took the frame and waits again";
    EXPECT_NE(reading.wait_for(0ms), std::future_status::ready);
  }
  clock.advance(11999ms);
  l.pump(20ms);
  EXPECT_NE(reading.wait_for(0ms), std::future_status::ready);
  clock.advance(1ms);
  ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reading.get(), "i/o timeout");
}

TEST(FastConn, APayloadHasItsHeadersAllowance) {
  watchedClock clock;
  fastLinkSettings s = quiet(clock);
  memLink l(s);
  auto first = test::frameBytes(0, asBytes("ab"));
  first.insert(first.end(), {0, 0, 4, 'c', 'd'});  // the next frame, half here
  l.send(first);
  char buf[8];
  auto readText = [&] {
    auto r = l.conn->read(buf, sizeof buf);
    return r ? std::string(buf, *r) : r.error().msg;
  };
  EXPECT_EQ(readText(), "ab");  // one frame's bytes at a time
  clock.advance(13s);           // longer than the allowance, but nobody was waiting
  EXPECT_EQ(readText(), "cd");  // its header was read now
  auto rest = std::async(std::launch::async, readText);
  ASSERT_TRUE(clock.waitingFor(12s));
  clock.advance(11s);
  l.send(asBytes("ef"));
  EXPECT_EQ(rest.get(), "ef");

  // The rest of a payload does not get an allowance of its own.
  l.send({0, 0, 4, 'g', 'h'});
  EXPECT_EQ(readText(), "gh");
  clock.advance(6s);
  auto tail = std::async(std::launch::async, readText);
  ASSERT_TRUE(clock.waitingFor(6s));
  clock.advance(6s);
  EXPECT_EQ(tail.get(), "i/o timeout");
}

TEST(PeerKey, RoundTripsAddressAndPort) {
  for (auto [ip, port] : {std::pair{"192.168.1.20", 50000}, std::pair{"fe80::1", 1}, std::pair{"127.0.0.1", 65535}}) {
    auto k = udpPeerKey(ip, std::uint16_t(port));
    auto p = udpPeerOf(k);
    ASSERT_TRUE(p) << ip;
    EXPECT_EQ(p->ip, ip);
    EXPECT_EQ(p->port, port);
  }
  EXPECT_EQ(udpPeerKey("not an address", 1), "");
  EXPECT_FALSE(udpPeerOf("abc"));
}

// The listener with its datagrams captured: no socket, so any source
// address can be made up without a packet going anywhere.
TEST(FastListener, OnlyAllowedSourcesGetABridge) {
  struct c {
    const char* ip;
    bool allowed;
  };
  for (auto [ip, allowed] :
       {c{"203.0.113.5", false}, c{"8.8.8.8", false}, c{"100.128.0.1", false}, c{"2001:db8::1", false},
        c{"192.168.1.20", true}, c{"10.1.2.3", true}, c{"172.16.0.9", true}, c{"169.254.3.4", true},
        c{"100.64.1.2", true}, c{"127.0.0.1", true}, c{"fe80::1", true}}) {
    SCOPED_TRACE(ip);
    refusedLeg ends;
    std::atomic<int>& dials = ends.dials;
    std::mutex mu;
    std::vector<bytes> out;
    fastLinkSettings s = quiet(systemClock());
    const std::string key = udpPeerKey(ip, 40000);
    {
      fastListener l(
          [&](const std::string& to, std::span<const std::uint8_t> p) {
            EXPECT_EQ(to, key);
            std::lock_guard lk(mu);
            out.emplace_back(p.begin(), p.end());
          },
          s, ends);
      test::kcpClient client(9, [&](bytes d) { l.input(key, d); });
      client.write(test::frameBytes(0, asBytes("GET /v1/hello HTTP/1.1\r\n\r\n")));
      client.tick(msNow());
      client.tick(msNow() + 3000);  // and a resend: a refused conversation stays refused
      // An allowed one is bridged; the dial fails, so its close frame comes back.
      auto answered = [&] {
        std::lock_guard lk(mu);
        return !out.empty();
      };
      EXPECT_EQ(fastPeer::waitFor(answered, allowed ? 2000ms : 50ms), allowed);
      EXPECT_EQ(dials.load(), allowed ? 1 : 0);
      EXPECT_EQ(l.conversations(), allowed ? 1u : 0u);
    }
  }
}

TEST(FastListener, ALateDatagramOfAClosedConversationOpensNoBridge) {
  refusedLeg ends;
  std::atomic<int>& dials = ends.dials;
  fastLinkSettings s = quiet(systemClock());
  const std::string key = udpPeerKey("192.168.1.20", 40000);
  fastListener l([](const std::string&, std::span<const std::uint8_t>) {}, s, ends);
  std::vector<bytes> first;
  test::kcpClient client(9, [&](bytes d) { first.push_back(std::move(d)); });
  client.write(test::frameBytes(0, asBytes("GET /v1/hello HTTP/1.1\r\n\r\n")));
  client.tick(msNow());
  ASSERT_EQ(first.size(), 1u);
  l.input(key, first[0]);
  // The dial fails, the stream closes, and after its linger the
  // conversation is gone.
  ASSERT_TRUE(fastPeer::waitFor([&] { return l.update(), l.conversations() == 0 && l.bridgesRunning() == 0; }, 10s));
  for (int i = 0; i < 3; i++) l.input(key, first[0]);
  l.update();
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(l.conversations(), 0u);
  EXPECT_EQ(l.bridgesRunning(), 0u);
}

// Conversations are bounded in all and per address, with room kept for
// the preferred (the Mac's) addresses; one waits with no task and no local
// connection until its first request's head is in, and is dropped when
// that takes too long.
TEST(FastListener, ConversationsAreBoundedAndWaitForAWholeRequest) {
  fakeClock clock;
  refusedLeg ends;
  std::atomic<int>& dials = ends.dials;
  fastLinkSettings s = quiet(clock);
  s.maxConversations = 4;
  s.maxPerSource = 2;
  s.reservedConversations = 1;
  ends.mac = [](const std::string& ip) { return ip == "192.168.1.9"; };
  s.firstRequestWithin = 3s;
  fastListener l([](const std::string&, std::span<const std::uint8_t>) {}, s, ends);
  const auto threadsBefore = l.bridgesRunning();
  std::vector<std::unique_ptr<test::kcpClient>> clients;
  auto open = [&](const char* ip, std::uint16_t port, const std::string& text) {
    const std::string key = udpPeerKey(ip, port);
    clients.push_back(std::make_unique<test::kcpClient>(9, [&l, key](bytes d) { l.input(key, d); }));
    clients.back()->write(test::frameBytes(0, asBytes(text)));
    clients.back()->tick(msNow());
  };
  const std::string partial = "GET /v1/info HTT";
  // Two from one address, a third from it is refused; another address gets
  // the last general slot, and only the Mac's address the kept one.
  open("10.0.0.5", 1000, partial);
  open("10.0.0.5", 1001, partial);
  open("10.0.0.5", 1002, partial);
  EXPECT_EQ(l.admitted(), 2u);
  open("10.0.0.6", 1000, partial);
  open("10.0.0.7", 1000, partial);
  EXPECT_EQ(l.admitted(), 3u);
  open("192.168.1.9", 1000, partial);
  EXPECT_EQ(l.admitted(), 4u);
  open("192.168.1.9", 1001, partial);
  EXPECT_EQ(l.admitted(), 4u);  // full
  // None of them has a task or a local connection while it waits.
  EXPECT_EQ(l.bridgesRunning(), threadsBefore);
  EXPECT_EQ(dials.load(), 0);

  // Out of time: all are dropped, and the room is free again.
  clock.advance(3s);
  l.update();
  EXPECT_EQ(l.admitted(), 0u);
  EXPECT_EQ(dials.load(), 0);

  // A request whose head comes in two packets is bridged once it is whole.
  open("10.0.0.5", 2000, "GET /v1/hello HTTP/1.1\r\n");
  EXPECT_EQ(dials.load(), 0);
  clients.back()->write(test::frameBytes(0, asBytes("Host: x\r\n\r\n")));
  clients.back()->tick(msNow() + 20);
  EXPECT_TRUE(fastPeer::waitFor([&] { return dials.load() == 1; }, 10s));
  EXPECT_TRUE(fastPeer::waitFor([&] { return l.admitted() == 0; }, 10s));
}

TEST(FastListener, FirstRequestCompleteReadsDataFramesOnly) {
  auto joined = [](std::initializer_list<bytes> frames) {
    bytes all;
    for (auto& f : frames) all.insert(all.end(), f.begin(), f.end());
    return all;
  };
  EXPECT_FALSE(firstRequestComplete({}));
  EXPECT_TRUE(firstRequestComplete(test::frameBytes(0, asBytes("GET / HTTP/1.1\r\n\r\n"))));
  EXPECT_TRUE(firstRequestComplete(joined({test::frameBytes(0, asBytes("GET / HTTP/1.1\r\n\r")),
                                           test::frameBytes(2, {}), test::frameBytes(0, asBytes("\n"))})));
  // An empty line inside a keep-alive's payload or a cut frame's header is no request.
  EXPECT_FALSE(firstRequestComplete(test::frameBytes(2, asBytes("\r\n\r\n"))));
  auto cut = test::frameBytes(0, asBytes("GET / HTTP/1.1\r\n\r\n"));
  cut.resize(10);
  EXPECT_FALSE(firstRequestComplete(cut));
}

// A datagram to a port nobody listens on draws an ICMP error; on Windows
// that would otherwise fail the next receive of the shared socket.
TEST(UdpPort, APeerThatIsGoneDoesNotBreakTheSocket) {
  auto a = udpPort::open("127.0.0.1", 0);
  auto b = udpPort::open("127.0.0.1", 0);
  ASSERT_TRUE(a && b);
  std::uint16_t gonePort;
  {
    auto g = udpPort::open("127.0.0.1", 0);
    ASSERT_TRUE(g);
    gonePort = (*g)->port();
  }
  const bytes hi{'h', 'i'};
  for (int i = 0; i < 3; i++) ASSERT_TRUE((*a)->send({}, hi, udpPeerKey("127.0.0.1", gonePort)));
  std::this_thread::sleep_for(50ms);  // for the errors to come back
  ASSERT_TRUE((*b)->send({}, hi, udpPeerKey("127.0.0.1", (*a)->port())));
  std::array<std::uint8_t, 64> buf;
  std::string from;
  auto got = (*a)->receive(buf, from, 10s);
  ASSERT_TRUE(got) << got.error().msg;
  ASSERT_TRUE(*got);
  EXPECT_EQ(**got, 2u);
  EXPECT_EQ(from, udpPeerKey("127.0.0.1", (*b)->port()));
}

// Runs of datagrams both ways: each one whole and in order, from the
// right sender; one longer than its buffer is dropped, not cut, and the
// rest of its run still comes.
TEST(UdpPort, RunsOfDatagramsGoAndComeWhole) {
  auto a = udpPort::open("127.0.0.1", 0);
  auto b = udpPort::open("127.0.0.1", 0);
  ASSERT_TRUE(a && b);
  (*a)->setBuffers(1 << 20, 1 << 20);
  const std::string toA = udpPeerKey("127.0.0.1", (*a)->port());
  const bytes head{0xDB};
  std::vector<bytes> bodies;
  for (std::size_t i = 0; i < 150; i++) bodies.push_back(bytes(1 + i % 40, std::uint8_t(i)));
  bodies[70] = bytes(100, 0xEE);  // too long for a 64-byte buffer
  std::vector<std::span<const std::uint8_t>> spans(bodies.begin(), bodies.end());
  ASSERT_TRUE((*b)->sendMany(head, spans, toA));

  std::vector<std::array<std::uint8_t, 64>> bufs(16);
  std::vector<udpPort::datagramIn> in(bufs.size());
  for (std::size_t i = 0; i < bufs.size(); i++) in[i].buf = bufs[i];
  std::vector<bytes> got;
  while (got.size() < bodies.size() - 1) {
    auto n = (*a)->receiveMany(in, 10s);
    ASSERT_TRUE(n) << n.error().msg;
    ASSERT_GT(*n, 0u) << "nothing within the wait";
    for (std::size_t i = 0; i < *n; i++) {
      EXPECT_EQ(in[i].fromKey, udpPeerKey("127.0.0.1", (*b)->port()));
      ASSERT_GE(in[i].size, 1u);
      EXPECT_EQ(in[i].buf[0], 0xDB);
      got.emplace_back(in[i].buf.begin() + 1, in[i].buf.begin() + std::ptrdiff_t(in[i].size));
    }
  }
  std::vector<bytes> want = bodies;
  want.erase(want.begin() + 70);
  EXPECT_EQ(got, want);
  auto none = (*a)->receiveMany(in, 10ms);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

// ---- Over real UDP on 127.0.0.1.

class fastRig {
 public:
  explicit fastRig(fastLinkSettings s) {
    auto sock = udpPort::open("127.0.0.1", 0);
    if (!sock) throw std::runtime_error(sock.error().msg);
    sock_ = std::move(*sock);
    sock_->setBuffers(4 << 20, 1 << 20);
    thread_ = std::jthread([this, s](std::stop_token st) {
      fastPacketConn pc(*sock_, [this](std::span<const std::uint8_t> d, const std::string& ip) {
        std::lock_guard lk(mu_);
        beacons_.emplace_back(bytes(d.begin(), d.end()), ip);
      });
      peerServerEnds ends(s.bridgePort, s.dialTimeout);
      auto r = serveFast(pc, s, ends, st);
      if (!r) ADD_FAILURE() << r.error().msg;
    });
  }
  std::uint16_t port() const { return sock_->port(); }
  std::vector<std::pair<bytes, std::string>> beacons() {
    std::lock_guard lk(mu_);
    return beacons_;
  }

 private:
  std::unique_ptr<udpPort> sock_;
  std::mutex mu_;
  std::vector<std::pair<bytes, std::string>> beacons_;
  std::jthread thread_;  // last: stops before the socket goes
};

// On a lossy link the answer's last segments and the close frame may need
// resends after the usual 400 ms linger when the machine is busy (each resend
// waits out a longer timeout); the tests are about what arrives, so they give
// the link time to finish.
constexpr std::chrono::milliseconds lossyLinger = 5s;

// Loss and duplication both ways, and delays from 1 ms to maxDelay that reorder.
fastPeer::options lossy(double loss, double duplicate, std::uint32_t maxDelay, std::uint64_t seed) {
  fastPeer::options o;
  o.faults = {.loss = loss, .duplicate = duplicate, .minDelay = 1, .maxDelay = maxDelay};
  o.seed = seed;
  return o;
}

struct answer {
  int status = 0;
  std::string body;
};

answer parseAnswer(const bytes& raw) {
  std::string s(raw.begin(), raw.end());
  answer a;
  auto end = s.find("\r\n\r\n");
  if (end == std::string::npos || s.size() < 12) return a;
  a.status = std::atoi(s.substr(9, 3).c_str());
  a.body = s.substr(end + 4);
  return a;
}

// One HTTP exchange over a fresh conversation; the server ends the stream.
answer overFast(fastPeer& peer, std::uint32_t conv, const std::string& request, std::chrono::milliseconds limit = 30s) {
  peer.writeData(conv, asBytes(request));
  if (!fastPeer::waitFor([&] { return peer.closedByServer(conv); }, limit)) {
    ADD_FAILURE() << "no close frame on conversation " << conv;
    return {};
  }
  return parseAnswer(test::frameData(peer.frames(conv)));
}

std::string rawRequest(const std::string& method, const std::string& path, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

class FastLinkPeerRequest : public testing::TestWithParam<double> {};

// The agent's own peer server behind the link: a signed /v1/info from the
// Mac reaches it from 127.0.0.1, passes the address filter and answers what
// the same request answers over TCP, whatever the network loses.
TEST_P(FastLinkPeerRequest, AnswersAsOverTCP) {
  const double loss = GetParam();
  fakeClock clock;
  clock.setUnixNanos(1'700'000'000LL * 1'000'000'000LL);
  test::fakeMac mac(test::fakeMac::with(clock));
  test::runningAgent pc(clock, &mac);
  fastLinkSettings s{.clock = systemClock()};
  s.bridgePort = pc.port();
  s.closeLinger = lossyLinger;
  fastRig rig(s);
  fastPeer peer(rig.port(), lossy(loss, 0.02, 8, 3));

  const std::string ts = std::to_string(clock.unixSeconds());
  const std::string sig = mac.sign(std::string(labels::info) + ts);
  auto tcp = mac.info(pc.port(), "GET", "", clock.unixSeconds());
  ASSERT_TRUE(tcp) << tcp.error().msg;
  ASSERT_EQ(tcp->status, 200);
  auto fast = overFast(peer, 1, rawRequest("GET", "/v1/info", "", {{"X-TQ-TS", ts}, {"X-TQ-Sig", sig}}));
  EXPECT_EQ(fast.status, 200);
  EXPECT_EQ(fast.body, tcp->body);

  httpClientRequest helloReq;
  helloReq.url = "http://127.0.0.1:" + std::to_string(pc.port()) + "/v1/hello";
  auto hello = httpDo(helloReq);
  ASSERT_TRUE(hello);
  auto fastHello = overFast(peer, 2, rawRequest("GET", "/v1/hello", ""));
  EXPECT_EQ(fastHello.status, 200);
  EXPECT_EQ(fastHello.body, hello->body);

  auto bad = overFast(peer, 3, rawRequest("GET", "/v1/info", "", {{"X-TQ-TS", ts}, {"X-TQ-Sig", "00"}}));
  EXPECT_EQ(bad.status, 401);
}

INSTANTIATE_TEST_SUITE_P(Loss, FastLinkPeerRequest, testing::Values(0.0, 0.01, 0.05));

// A small local server that echoes POST bodies and says who asked.
class echoServer {
 public:
  explicit echoServer(std::chrono::milliseconds headerTimeout = 5s) {
    httpServer::options o;
    o.headerTimeout = headerTimeout;
    o.filter = peerFilter;
    srv_ = std::make_unique<httpServer>(o);
    httpRouteOptions big;
    big.maxBody = 8 << 20;
    srv_->handle(
        "/echo",
        [](httpRequest& r, httpExchange&) {
          return httpResponse{200, {}, r.body};
        },
        big);
    srv_->handle("/who", [](httpRequest& r, httpExchange&) { return httpResponse{200, {}, r.remoteIP}; });
    // Where a request came from as the replay check sees it.
    srv_->handle("/origin", [this](httpRequest& r, httpExchange&) {
      auto from = fastLinkSource(srv_->port(), r.remotePort);
      if (!from) return httpResponse{200, {}, "tcp"};
      return httpResponse{200, {}, "datagrams from " + from->ip + " conv " + std::to_string(from->conv) + " #" +
                                       std::to_string(from->serial)};
    });
    if (auto l = srv_->listen(); !l) throw std::runtime_error(l.error().msg);
    thread_ = std::jthread([this](std::stop_token st) { (void)srv_->serve(st); });
  }
  ~echoServer() {
    srv_->stop();
    thread_ = {};
  }
  std::uint16_t port() const { return srv_->port(); }
  std::size_t active() const { return srv_->activeConnections(); }

 private:
  std::unique_ptr<httpServer> srv_;
  std::jthread thread_;
};

TEST(FastLinkUDP, ConversationsFromOneAddressStaySeparate) {
  echoServer echo;
  fastLinkSettings s{.clock = systemClock()};
  s.bridgePort = echo.port();
  s.closeLinger = lossyLinger;
  fastRig rig(s);
  fastPeer peer(rig.port(), lossy(0.01, 0.01, 6, 5));

  std::vector<std::string> bodies;
  for (std::uint32_t c = 0; c < 4; c++) {
    auto b = randomBytes(150000 + 1000 * c, 10 + c);
    bodies.emplace_back(b.begin(), b.end());
    peer.writeData(100 + c, asBytes(rawRequest("POST", "/echo", bodies.back())));
  }
  for (std::uint32_t c = 0; c < 4; c++) {
    SCOPED_TRACE(c);
    ASSERT_TRUE(fastPeer::waitFor([&] { return peer.closedByServer(100 + c); }, 30s));
    auto a = parseAnswer(test::frameData(peer.frames(100 + c)));
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body == bodies[c]) << a.body.size() << " bytes back";
  }
  EXPECT_EQ(overFast(peer, 200, rawRequest("GET", "/who", "")).body, "127.0.0.1");
  // A bridged request is known by its conversation; a direct one is not.
  const std::string one = overFast(peer, 201, rawRequest("GET", "/origin", "")).body;
  const std::string two = overFast(peer, 202, rawRequest("GET", "/origin", "")).body;
  EXPECT_TRUE(one.starts_with("datagrams from 127.0.0.1 conv 201 #")) << one;
  EXPECT_TRUE(two.starts_with("datagrams from 127.0.0.1 conv 202 #")) << two;
  EXPECT_NE(one.substr(one.find('#')), two.substr(two.find('#')));
  httpClientRequest direct;
  direct.url = "http://127.0.0.1:" + std::to_string(echo.port()) + "/origin";
  auto tcp = httpDo(direct);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->body, "tcp");
}

TEST(FastLinkUDP, TwelveSilentSecondsCloseTheStreamAndItsTCPConnection) {
  echoServer echo(600s);  // the local server would wait for the request far longer
  watchedClock clock;
  fastLinkSettings s{.clock = clock};  // keep-alives every 2 s, 12 s of silence end a stream
  s.bridgePort = echo.port();
  fastRig rig(s);
  fastPeer peer(rig.port());

  // Both streams send a request's head whose body never comes; the second
  // then sends a keep-alive every (fake) second, each one in the server's
  // hands before time moves on.
  const std::string half = "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
  peer.writeData(1, asBytes(half));
  peer.writeData(2, asBytes(half));
  ASSERT_TRUE(fastPeer::waitFor([&] { return echo.active() == 2 && peer.idle(1) && peer.idle(2); }, 10s));
  int elapsed = 0;
  for (; elapsed < 120 && !peer.closedByServer(1); elapsed++) {
    clock.advance(1s);
    peer.writeFrame(2, 2);
    ASSERT_TRUE(fastPeer::waitFor([&] { return peer.idle(2); }, 10s));
  }
  EXPECT_GE(elapsed, 12) << "closed before twelve silent seconds";
  ASSERT_TRUE(peer.closedByServer(1));
  EXPECT_FALSE(peer.closedByServer(2));
  EXPECT_TRUE(fastPeer::waitFor([&] { return echo.active() == 1; }, 10s));
  auto frames = peer.frames(1);
  ASSERT_GE(frames.size(), 2u);  // the server's keep-alives, then the close
  for (std::size_t i = 0; i + 1 < frames.size(); i++) EXPECT_EQ(frames[i], (streamFrame{2, {}}));
  EXPECT_EQ(frames.back(), (streamFrame{1, {}}));

  // Silence on the second one too: it goes after twelve seconds, and so
  // does its TCP connection.
  for (int quiet = 0; quiet < 12; quiet++) {
    std::this_thread::sleep_for(5ms);  // time for a wrong early close to show
    EXPECT_FALSE(peer.closedByServer(2)) << quiet << " s";
    clock.advance(1s);
  }
  ASSERT_TRUE(fastPeer::waitFor([&] { return peer.closedByServer(2); }, 10s));
  EXPECT_TRUE(fastPeer::waitFor([&] { return echo.active() == 0; }, 10s));
}

TEST(FastLinkUDP, NoLocalServerClosesTheStream) {
  std::uint16_t closedPort;
  {
    echoServer gone;
    closedPort = gone.port();
  }
  fastLinkSettings s{.clock = systemClock()};
  s.bridgePort = closedPort;
  fastRig rig(s);
  fastPeer peer(rig.port());
  peer.writeData(1, asBytes(rawRequest("GET", "/who", "")));
  ASSERT_TRUE(fastPeer::waitFor([&] { return peer.closedByServer(1); }, 5s));
  EXPECT_EQ(peer.frames(1), (std::vector<streamFrame>{{1, {}}}));
}

TEST(FastLinkUDP, UnmarkedAndOneByteDatagramsGoToTheBeaconHandler) {
  echoServer echo;
  fastLinkSettings s{.clock = systemClock()};
  s.bridgePort = echo.port();
  fastRig rig(s);
  fastPeer peer(rig.port());
  const bytes beacon = asBytes(R"({"tq":1,"id":"mac1","name":"Studio","port":47800})");
  peer.sendDatagram({0xDB});
  peer.sendDatagram(beacon);
  peer.sendDatagram({0x00});
  ASSERT_TRUE(fastPeer::waitFor([&] { return rig.beacons().size() == 3; }, 5s));
  auto got = rig.beacons();
  EXPECT_EQ(got[0].first, bytes{0xDB});
  EXPECT_EQ(got[1].first, beacon);
  EXPECT_EQ(got[2].first, bytes{0x00});
  for (auto& [d, ip] : got) EXPECT_EQ(ip, "127.0.0.1");
  // A marked datagram of garbage changes nothing either; the link still serves.
  peer.sendDatagram({0xDB, 1, 2, 3});
  EXPECT_EQ(overFast(peer, 1, rawRequest("GET", "/who", "")).body, "127.0.0.1");
  EXPECT_EQ(rig.beacons().size(), 3u);
}

}  // namespace
}  // namespace kv
