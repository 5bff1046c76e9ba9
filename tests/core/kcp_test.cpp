#include "core/kcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/kcp_server.h"
#include "tests/support/kcp_client.h"

namespace kv {
namespace {

using bytes = std::vector<std::uint8_t>;

bytes randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  bytes b(n);
  for (auto& c : b) c = std::uint8_t(rng());
  return b;
}

bytes segment(const kcpHeader& h, const bytes& data = {}) {
  bytes b(kcpOverhead);
  kcpHeader hh = h;
  hh.len = std::uint32_t(data.size());
  kcpWriteHeader(hh, b.data());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

kcpHeader push(std::uint32_t conv, std::uint32_t sn, std::uint32_t ts = 0) {
  return {.conv = conv, .cmd = 81, .wnd = 128, .ts = ts, .sn = sn};
}

// A control block with its datagrams captured.
struct captured {
  std::vector<bytes> out;
  kcpBlock kcp;
  explicit captured(std::uint32_t conv)
      : kcp(conv, [this](std::span<const std::uint8_t> p) { out.emplace_back(p.begin(), p.end()); }) {
    tuneFast(kcp, 10);
  }
};

TEST(KcpWire, SegmentsAreLittleEndianWithTheStandardLayout) {
  captured c(0x11223344);
  c.kcp.update(1000);
  const bytes hi{'h', 'i'};
  c.kcp.send(hi);
  c.kcp.flush(1000);
  ASSERT_EQ(c.out.size(), 1u);
  // clang-format off
  const bytes want{0x44, 0x33, 0x22, 0x11,  // conv
                   81,   0,                 // push, frg
                   0x00, 0x10,              // wnd 4096
                   0xe8, 0x03, 0, 0,        // ts 1000
                   0,    0,    0, 0,        // sn
                   0,    0,    0, 0,        // una
                   2,    0,    0, 0,        // len
                   'h',  'i'};
  // clang-format on
  EXPECT_EQ(c.out[0], want);

  // The peer acknowledges sn 0 echoing ts 1000 and sends sn 0 of its own,
  // then asks for our window: one datagram, three segments.
  c.out.clear();
  // clang-format off
  const bytes in{0x44, 0x33, 0x22, 0x11, 82, 0, 0x80, 0, 0xe8, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                 0x44, 0x33, 0x22, 0x11, 81, 0, 0x80, 0, 0x39, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0,
                 'a',  'b',  'c',
                 0x44, 0x33, 0x22, 0x11, 83, 0, 0x80, 0, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // clang-format on
  c.kcp.update(1010);
  ASSERT_EQ(c.kcp.input(in), kcpBlock::inputResult::ok);
  EXPECT_EQ(c.kcp.waitSnd(), 0u);
  bytes got(16);
  ASSERT_EQ(c.kcp.recv(got), 3u);
  c.kcp.flush(1020);
  ASSERT_EQ(c.out.size(), 1u);
  // Acknowledgement of sn 0 with ts 12345 and una 1, then the window tell.
  const bytes ack{0x44, 0x33, 0x22, 0x11, 82, 0, 0x00, 0x10, 0x39, 0x30, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  const bytes tell{0x44, 0x33, 0x22, 0x11, 84, 0, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(c.out[0], cat({ack, tell}));
}

// The test peer that stands in for the Mac is checked against the same
// hand-written bytes, so the two sides agree with the format and not only
// with each other.
TEST(KcpWire, TheTestPeerSpeaksTheSameBytes) {
  std::vector<bytes> out;
  test::kcpClient c(0x11223344, [&](bytes d) { out.push_back(std::move(d)); });
  c.write(bytes{'h', 'i'});
  c.tick(1000);
  // clang-format off
  const bytes push{0x44, 0x33, 0x22, 0x11, 81, 0, 0x00, 0x10, 0xe8, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0,
                   'h', 'i'};
  // The other side acknowledges sn 0 (ts 1000 echoed) and sends its sn 0.
  const bytes in{0x44, 0x33, 0x22, 0x11, 82, 0, 0x80, 0, 0xe8, 0x03, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0,
                 0x44, 0x33, 0x22, 0x11, 81, 0, 0x80, 0, 0x39, 0x30, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0,
                 'a', 'b', 'c'};
  const bytes ack{0x44, 0x33, 0x22, 0x11, 82, 0, 0x00, 0x10, 0x39, 0x30, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  // clang-format on
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], push);
  out.clear();
  c.input(in, 1010);
  EXPECT_TRUE(c.idle());
  EXPECT_EQ(c.take(), (bytes{'a', 'b', 'c'}));
  c.tick(1020);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], ack);
}

TEST(KcpWire, ConversationHelpers) {
  EXPECT_EQ(kcpConv(segment(push(7, 0))), 7u);
  EXPECT_FALSE(kcpConv(bytes(23, 0)));

  EXPECT_TRUE(kcpOpensConversation(segment(push(7, 0), {'x'})));
  EXPECT_TRUE(kcpOpensConversation(cat({segment({.conv = 7, .cmd = 82}), segment(push(7, 0))})));
  EXPECT_FALSE(kcpOpensConversation(segment(push(7, 1), {'x'})));
  EXPECT_FALSE(kcpOpensConversation(segment({.conv = 7, .cmd = 82})));
  EXPECT_FALSE(kcpOpensConversation(cat({segment({.conv = 7, .cmd = 99}), segment(push(7, 0))})));
  EXPECT_FALSE(kcpOpensConversation(cat({segment(push(8, 1)), segment(push(7, 0))})));
  auto cut = segment(push(7, 0), {'a', 'b'});
  cut.pop_back();
  EXPECT_FALSE(kcpOpensConversation(cut));
}

std::vector<kcpHeader> headersOf(const std::vector<bytes>& datagrams) {
  std::vector<kcpHeader> hs;
  for (const auto& d : datagrams) {
    std::span<const std::uint8_t> rest = d;
    while (auto h = kcpReadHeader(rest)) {
      hs.push_back(*h);
      rest = rest.subspan(kcpOverhead + h->len);
    }
  }
  return hs;
}

TEST(KcpBlock, FastResendAfterTwoLaterAcknowledgements) {
  for (int laterAcks : {1, 2}) {
    SCOPED_TRACE(laterAcks);
    captured c(1);
    c.kcp.update(0);
    c.kcp.send(randomBytes(3 * c.kcp.mss(), 1));
    c.kcp.flush(0);
    ASSERT_EQ(headersOf(c.out).size(), 3u);
    c.out.clear();
    // sn 0 is lost; each datagram acknowledges later segments.
    c.kcp.input(cat(
        {segment({.conv = 1, .cmd = 82, .wnd = 128, .sn = 1}), segment({.conv = 1, .cmd = 82, .wnd = 128, .sn = 2})}));
    if (laterAcks == 2) c.kcp.input(segment({.conv = 1, .cmd = 82, .wnd = 128, .sn = 2}));
    c.kcp.flush(5);  // long before any time-out
    auto hs = headersOf(c.out);
    if (laterAcks == 1) {
      EXPECT_TRUE(hs.empty());
    } else {
      ASSERT_EQ(hs.size(), 1u);
      EXPECT_EQ(hs[0].cmd, 81);
      EXPECT_EQ(hs[0].sn, 0u);
      EXPECT_EQ(hs[0].ts, 5u);
    }
  }
}

TEST(KcpBlock, TimeOutResendsBackOffUntilTheLinkIsDead) {
  captured c(1);
  c.kcp.update(0);
  c.kcp.send(bytes{'x'});
  c.kcp.flush(0);
  std::vector<std::uint32_t> sends;
  std::uint32_t t = 0;
  for (; !c.kcp.dead() && t < 10'000'000; t += 10) {
    c.out.clear();
    c.kcp.update(t);
    for (const auto& h : headersOf(c.out)) {
      EXPECT_EQ(h.sn, 0u);
      sends.push_back(t);
    }
  }
  // No round trip measured yet: 200 ms, then half as much again each time.
  ASSERT_GE(sends.size(), 3u);
  EXPECT_EQ(sends[0], 200u);
  EXPECT_EQ(sends[1], 500u);
  EXPECT_EQ(sends[2], 950u);
  EXPECT_TRUE(c.kcp.dead());
  EXPECT_EQ(sends.size(), 19u) << "dead on the twentieth send";
}

TEST(KcpBlock, ReceiveWindowShrinksAndIsAnnouncedWhenItReopens) {
  captured c(1);
  c.kcp.setWindow(1024, 128);
  c.kcp.update(0);
  for (std::uint32_t sn = 0; sn < 300; ++sn) c.kcp.input(segment(push(1, sn), {std::uint8_t(sn)}));
  c.kcp.flush(10);
  auto hs = headersOf(c.out);
  // Taken up to a window beyond what the reader holds; the rest must come again.
  ASSERT_EQ(hs.size(), 256u);
  EXPECT_EQ(hs.front().sn, 0u);
  EXPECT_EQ(hs.back().sn, 255u);
  for (const auto& h : hs) {
    EXPECT_EQ(h.cmd, 82);
    EXPECT_EQ(h.wnd, 0);
    EXPECT_EQ(h.una, 128u);
  }
  c.out.clear();
  bytes got(1000);
  ASSERT_EQ(c.kcp.recv(got), 128u);
  EXPECT_EQ(got[127], 127);
  c.kcp.flush(20);
  EXPECT_TRUE(c.out.empty()) << "the held-back segments fill the window again";
  ASSERT_EQ(c.kcp.recv(got), 128u);
  EXPECT_EQ(got[0], 128);
  c.kcp.flush(30);
  hs = headersOf(c.out);
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].cmd, std::uint8_t(kcpCmd::wins));
  EXPECT_EQ(hs[0].wnd, 128);
  EXPECT_EQ(hs[0].una, 256u);
}

TEST(KcpInput, MalformedPacketsAreRejected) {
  const bytes data{'o', 'k'};
  auto good = segment(push(5, 0), data);
  auto longer = segment(push(5, 0), data);
  longer[20] = 3;  // claims one byte more than it has
  auto badCmd = segment(push(5, 0), data);
  badCmd[4] = 80;
  struct testCase {
    const char* name;
    bytes packet;
    kcpBlock::inputResult want;
    std::size_t readable;
  } cases[] = {
      {"empty", {}, kcpBlock::inputResult::tooShort, 0},
      {"23 bytes", bytes(23, 0), kcpBlock::inputResult::tooShort, 0},
      {"other conversation", segment(push(6, 0), data), kcpBlock::inputResult::wrongConv, 0},
      {"length past the end", longer, kcpBlock::inputResult::badLength, 0},
      {"length near 4 GiB",
       [] {
         auto b = segment(push(5, 0));
         b[23] = 0xff;
         return b;
       }(),
       kcpBlock::inputResult::badLength, 0},
      {"unknown command", badCmd, kcpBlock::inputResult::badCommand, 0},
      {"trailing scrap is ignored", cat({good, bytes(10, 0xee)}), kcpBlock::inputResult::ok, 2},
      {"good then truncated", cat({good, bytes(longer.begin(), longer.end() - 1)}), kcpBlock::inputResult::badLength,
       2},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    captured c(5);
    c.kcp.update(0);
    EXPECT_EQ(c.kcp.input(tc.packet), tc.want);
    EXPECT_EQ(c.kcp.readable(), tc.readable);
  }
}

TEST(KcpInput, GarbageLeavesTheBlockWorking) {
  captured c(9);
  std::mt19937 rng(42);
  std::uint32_t now = 0;
  c.kcp.update(now);
  c.kcp.send(randomBytes(20000, 1));
  c.kcp.flush(now);
  for (int i = 0; i < 5000; ++i) {
    bytes p = randomBytes(rng() % 200, rng());
    if (p.size() >= 5 && rng() % 4 != 0) {
      p[0] = 9, p[1] = p[2] = p[3] = 0;
      p[4] = std::uint8_t(81 + rng() % 4);
    }
    c.kcp.input(p);
    if (i % 50 == 0) c.kcp.update(now += 10);
    bytes sink(4096);
    c.kcp.recv(sink);
  }
  c.kcp.update(now += 10);
  EXPECT_LE(c.kcp.waitSnd(), 20000 / c.kcp.mss() + 1);
}

// The fast link end to end: independent clients on lossy "hosts", the server
// side on one socket, and a tiny app behind each accepted session.
class linkSim {
 public:
  explicit linkSim(test::netFaults faults, std::uint32_t start = 5000, std::uint64_t seed = 1)
      : now_(start),
        net_(seed),
        faults_(faults),
        server_([this] { return now_; },
                [this](const std::string& peer, std::span<const std::uint8_t> p) {
                  bytes d{fastMark};
                  d.insert(d.end(), p.begin(), p.end());
                  if (spy) spy(p);
                  net_.send(0, hostIndex_.at(peer), d, now_, faults_);
                },
                [this](const std::shared_ptr<kcpSession>& s) {
                  if (refuse) return false;
                  s->tune([](kcpBlock& k) { tuneFast(k, 10); });
                  s->setWake([this] { wakes++; });
                  apps_.push_back({s, {}, {}, 0});
                  if (onAccept) onAccept(apps_.back());
                  return true;
                }) {}

  struct app {
    std::shared_ptr<kcpSession> session;
    bytes in;
    bytes out;
    std::size_t sent;
  };

  test::kcpClient& client(const std::string& host, std::uint32_t conv, test::kcpClient::settings s = {}) {
    auto [it, fresh] = hostIndex_.try_emplace(host, int(hosts_.size()) + 1);
    if (fresh) hosts_.push_back(host);
    int from = it->second;
    auto c = std::make_unique<test::kcpClient>(
        conv,
        [this, from](bytes d) {
          d.insert(d.begin(), fastMark);
          net_.send(from, 0, d, now_, faults_);
        },
        s);
    auto& ref = *c;
    clients_[{from, conv}] = std::move(c);
    return ref;
  }

  void step() {
    now_++;
    net_.deliver(now_, [this](int from, int to, std::span<const std::uint8_t> d) {
      if (to == 0) {
        if (auto p = fastPacket(d)) {
          std::uint32_t due = now_ + server_.input(hosts_[from - 1], *p);
          if (static_cast<std::int32_t>(due - serverDue_) < 0) serverDue_ = due;
        }
        return;
      }
      auto p = fastPacket(d);
      ASSERT_TRUE(p);
      auto conv = kcpConv(*p);
      ASSERT_TRUE(conv);
      if (auto it = clients_.find({to, *conv}); it != clients_.end()) it->second->input(*p, now_);
    });
    for (auto& [k, c] : clients_) c->tick(now_);
    if (static_cast<std::int32_t>(now_ - serverDue_) >= 0) serverDue_ = now_ + std::max(1u, server_.update());
    for (auto& a : apps_) {
      while (std::size_t n = a.session->read(buf_))
        a.in.insert(a.in.end(), buf_.begin(), buf_.begin() + std::ptrdiff_t(n));
      if (echo) {
        a.out.insert(a.out.end(), a.in.begin() + std::ptrdiff_t(a.out.size()), a.in.end());
      }
      if (a.sent < a.out.size()) a.sent += a.session->write(std::span(a.out).subspan(a.sent));
    }
  }

  template <class Pred>
  bool runUntil(Pred done, std::uint32_t maxMs) {
    for (std::uint32_t i = 0; i < maxMs; ++i) {
      if (done()) return true;
      step();
    }
    return done();
  }
  void run(std::uint32_t ms) {
    for (std::uint32_t i = 0; i < ms; ++i) step();
  }

  std::uint32_t now() const { return now_; }
  kcpServer& server() { return server_; }
  std::vector<app>& apps() { return apps_; }
  test::lossyNet& net() { return net_; }

  bool echo = false;
  bool refuse = false;
  int wakes = 0;
  std::function<void(app&)> onAccept;
  std::function<void(std::span<const std::uint8_t>)> spy;

 private:
  std::uint32_t now_;
  std::uint32_t serverDue_ = now_;
  test::lossyNet net_;
  test::netFaults faults_;
  std::vector<std::string> hosts_;
  std::map<std::string, int> hostIndex_;
  std::map<std::pair<int, std::uint32_t>, std::unique_ptr<test::kcpClient>> clients_;
  std::vector<app> apps_;
  bytes buf_ = bytes(65536);
  kcpServer server_;
};

struct lossCase {
  double loss;
  std::uint32_t start;
};

class KcpTransfer : public testing::TestWithParam<lossCase> {};

TEST_P(KcpTransfer, MegabyteBothWaysArrivesExactly) {
  const auto [loss, start] = GetParam();
  linkSim sim({.loss = loss, .duplicate = 0.01, .minDelay = 1, .maxDelay = 12}, start, 7);
  const bytes up = randomBytes(1 << 20, 1), down = randomBytes(1 << 20, 2);
  sim.onAccept = [&](linkSim::app& a) { a.out = down; };
  auto& c = sim.client("192.168.1.20:50000", 0x5eed);
  c.write(up);
  bytes got;
  bool done = sim.runUntil(
      [&] {
        auto part = c.take();
        got.insert(got.end(), part.begin(), part.end());
        return got.size() >= down.size() && !sim.apps().empty() && sim.apps()[0].in.size() >= up.size();
      },
      60000);
  ASSERT_TRUE(done) << "client got " << got.size() << ", server got "
                    << (sim.apps().empty() ? 0 : sim.apps()[0].in.size()) << " by " << sim.now() - start << " ms";
  ASSERT_EQ(sim.apps().size(), 1u);
  EXPECT_TRUE(got == down);
  EXPECT_TRUE(sim.apps()[0].in == up);
  EXPECT_GE(sim.net().dropped(), std::size_t(loss * 1000));
  EXPECT_TRUE(sim.runUntil([&] { return c.idle(); }, 5000));
}

INSTANTIATE_TEST_SUITE_P(Loss, KcpTransfer,
                         testing::Values(lossCase{0, 5000}, lossCase{0.01, 5000}, lossCase{0.05, 5000},
                                         // the millisecond clock wraps during the transfer
                                         lossCase{0.05, 0xffffff00u}));

TEST(KcpWindow, ClosedWindowReopensThroughProbes) {
  linkSim sim({}, 5000);
  const bytes down = randomBytes(400000, 3);
  sim.onAccept = [&](linkSim::app& a) { a.out = down; };
  int asks = 0;
  sim.spy = [&](std::span<const std::uint8_t> p) {
    auto rest = p;
    while (auto h = kcpReadHeader(rest)) {
      if (h->cmd == std::uint8_t(kcpCmd::wask)) asks++;
      rest = rest.subspan(kcpOverhead + h->len);
    }
  };
  // A reader that does not announce its window when it opens again.
  auto& c = sim.client("10.0.0.2:4000", 1, {.recvWindow = 128, .tellWindow = false});
  const bytes hello{'h', 'i'};
  c.write(hello);
  sim.run(1000);
  ASSERT_EQ(c.received(), 128u * 1276);  // a full window, then nothing
  bytes got = c.take();
  sim.run(4000);
  EXPECT_EQ(c.received(), 0u) << "the server should wait for a probe answer";
  EXPECT_EQ(asks, 0);
  bool done = sim.runUntil(
      [&] {
        auto part = c.take();
        got.insert(got.end(), part.begin(), part.end());
        return got.size() == down.size();
      },
      20000);
  ASSERT_TRUE(done) << got.size();
  EXPECT_TRUE(got == down);
  EXPECT_GE(asks, 1);
}

TEST(KcpServer, MarkedDatagramsAndTheOneByteCase) {
  const bytes one{fastMark}, two{fastMark, 7}, beacon{'{', '}'};
  EXPECT_FALSE(fastPacket(one)) << "a lone marker goes to the beacon handler";
  EXPECT_FALSE(fastPacket(beacon));
  auto p = fastPacket(two);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size(), 1u);

  linkSim sim({});
  sim.client("10.0.0.3:1", 1);  // registers the host
  sim.server().input("10.0.0.3:1", *p);
  sim.server().input("10.0.0.3:1", {});
  sim.run(50);
  EXPECT_EQ(sim.server().sessionCount(), 0u);
  EXPECT_EQ(sim.net().sent(), 0u);
}

TEST(KcpServer, OnlyAFirstPushOpensAConversation) {
  linkSim sim({});
  sim.client("10.0.0.4:9", 1);
  const std::string peer = "10.0.0.4:9";
  sim.server().input(peer, segment({.conv = 3, .cmd = 82, .wnd = 128}));
  sim.server().input(peer, segment({.conv = 3, .cmd = 83, .wnd = 128}));
  sim.server().input(peer, segment(push(3, 4), {'x'}));
  EXPECT_EQ(sim.server().sessionCount(), 0u);
  sim.server().input(peer, segment(push(3, 0), {'a'}));
  sim.server().input(peer, segment(push(3, 1), {'b'}));
  sim.server().input(peer, segment(push(3, 0), {'a'}));  // a repeat, same conversation
  ASSERT_EQ(sim.apps().size(), 1u);
  EXPECT_EQ(sim.server().sessionCount(), 1u);
  sim.run(20);
  EXPECT_EQ(sim.apps()[0].in, (bytes{'a', 'b'}));
  EXPECT_EQ(sim.apps()[0].session->peer(), peer);
  EXPECT_EQ(sim.apps()[0].session->conv(), 3u);
  EXPECT_GE(sim.wakes, 3);
}

TEST(KcpServer, ClosedAndRefusedConversationsStayClosed) {
  linkSim sim({});
  const std::string peer = "10.0.0.5:9";
  sim.client(peer, 1);
  sim.server().input(peer, segment(push(1, 0), {'a'}));
  ASSERT_EQ(sim.apps().size(), 1u);
  sim.run(20);
  sim.apps()[0].session->close();
  EXPECT_TRUE(sim.apps()[0].session->broken());
  const bytes more{'m'};
  EXPECT_EQ(sim.apps()[0].session->write(more), 0u);
  sim.run(20);
  EXPECT_EQ(sim.server().sessionCount(), 0u);

  // Late datagrams, even a repeated first push, open nothing.
  sim.server().input(peer, segment(push(1, 0), {'a'}));
  sim.server().input(peer, segment(push(1, 1), {'b'}));
  EXPECT_EQ(sim.apps().size(), 1u);
  EXPECT_EQ(sim.server().sessionCount(), 0u);

  // A refused conversation is never offered again and gets no answer.
  sim.refuse = true;
  std::size_t sentBefore = sim.net().sent();
  sim.server().input(peer, segment(push(2, 0), {'r'}));
  sim.refuse = false;
  sim.server().input(peer, segment(push(2, 0), {'r'}));
  sim.run(50);
  EXPECT_EQ(sim.apps().size(), 1u);
  EXPECT_EQ(sim.net().sent(), sentBefore);

  // The memory of closed conversations lasts a minute.
  sim.run(60000);
  sim.server().input(peer, segment(push(1, 0), {'a'}));
  EXPECT_EQ(sim.apps().size(), 2u);
}

TEST(KcpServer, TombstonesAreBounded) {
  std::vector<std::shared_ptr<kcpSession>> accepted;
  kcpServer server([] { return 0u; }, [](const std::string&, std::span<const std::uint8_t>) {},
                   [&](const std::shared_ptr<kcpSession>& s) {
                     accepted.push_back(s);
                     return true;
                   },
                   {.tombstoneMs = 60000, .maxTombstones = 2});
  for (std::uint32_t conv = 1; conv <= 3; ++conv) server.input("p", segment(push(conv, 0)));
  server.closeAll();
  ASSERT_EQ(accepted.size(), 3u);
  EXPECT_TRUE(accepted[0]->closed());
  for (std::uint32_t conv = 1; conv <= 3; ++conv) server.input("p", segment(push(conv, 0)));
  // Only the oldest was forgotten.
  ASSERT_EQ(accepted.size(), 4u);
  EXPECT_EQ(accepted[3]->conv(), 1u);
}

TEST(KcpServer, ConversationsFromOneAddressStaySeparate) {
  linkSim sim({.loss = 0.01, .duplicate = 0.01, .minDelay = 1, .maxDelay = 8}, 5000, 11);
  sim.echo = true;
  struct user {
    test::kcpClient* c;
    bytes sent, got;
  };
  std::vector<user> users;
  const std::pair<const char*, std::uint32_t> ends[] = {
      {"192.168.7.7:6000", 1}, {"192.168.7.7:6000", 2}, {"192.168.7.7:6000", 3}, {"192.168.7.8:6000", 1}};
  std::uint32_t seed = 100;
  for (auto [host, conv] : ends) {
    auto& c = sim.client(host, conv);
    users.push_back({&c, randomBytes(100000, seed++), {}});
    c.write(users.back().sent);
  }
  bool done = sim.runUntil(
      [&] {
        bool all = true;
        for (auto& u : users) {
          auto part = u.c->take();
          u.got.insert(u.got.end(), part.begin(), part.end());
          all = all && u.got.size() >= u.sent.size();
        }
        return all;
      },
      30000);
  ASSERT_TRUE(done);
  EXPECT_EQ(sim.server().sessionCount(), 4u);
  for (auto& u : users) EXPECT_TRUE(u.got == u.sent) << "conversation " << u.c->conv();
}

// The socket's thread runs input and update while an app thread reads and
// writes its session, the way a bridge does.
TEST(KcpServer, SessionsServeAnotherThread) {
  std::atomic<std::uint32_t> now{1000};
  std::mutex wireMu;
  std::deque<bytes> toClient;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<kcpSession> session;
  kcpServer server([&] { return now.load(); },
                   [&](const std::string&, std::span<const std::uint8_t> p) {
                     std::lock_guard lk(wireMu);
                     toClient.emplace_back(p.begin(), p.end());
                   },
                   [&](const std::shared_ptr<kcpSession>& s) {
                     s->tune([](kcpBlock& k) { tuneFast(k, 10); });
                     s->setWake([&] {
                       std::lock_guard lk(mu);
                       cv.notify_all();
                     });
                     std::lock_guard lk(mu);
                     session = s;
                     cv.notify_all();
                     return true;
                   });
  std::jthread echo([&](std::stop_token stop) {
    std::shared_ptr<kcpSession> s;
    bytes buf(10000);
    while (!stop.stop_requested()) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::milliseconds(5),
                  [&] { return session && (session->readable() || stop.stop_requested()); });
      s = session;
      lk.unlock();
      if (!s) continue;
      std::size_t n = s->read(buf);
      for (std::size_t sent = 0; sent < n && !stop.stop_requested();) {
        std::size_t k = s->write(std::span(buf).first(n).subspan(sent));
        sent += k;
        if (k == 0) {
          lk.lock();
          cv.wait_for(lk, std::chrono::milliseconds(5), [&] { return s->writable(); });
          lk.unlock();
        }
      }
    }
  });

  std::vector<bytes> fromClient;
  test::kcpClient c(77, [&](bytes d) { fromClient.push_back(std::move(d)); });
  const bytes data = randomBytes(300000, 9);
  c.write(data);
  bytes got;
  for (int i = 0; i < 200000 && got.size() < data.size(); ++i) {
    now++;
    for (auto& d : fromClient) server.input("127.0.0.1:5", d);
    fromClient.clear();
    server.update();
    std::deque<bytes> in;
    {
      std::lock_guard lk(wireMu);
      in.swap(toClient);
    }
    for (auto& d : in) c.input(d, now);
    c.tick(now);
    auto part = c.take();
    got.insert(got.end(), part.begin(), part.end());
  }
  echo.request_stop();
  echo.join();
  EXPECT_TRUE(got == data) << got.size();
}

}  // namespace
}  // namespace kv
