#include <gtest/gtest.h>

#include <chrono>
#include <tuple>
#include <vector>

#include "base/asio.h"
#include "base/net.h"
#include "panel/devicecontrol.h"

using namespace kv;

namespace {

netInterface mkIface(std::string name, std::string hw, std::vector<ifAddr> addrs, bool up = true, bool loop = false) {
  netInterface n;
  n.name = std::move(name);
  n.hw = std::move(hw);
  n.addrs = std::move(addrs);
  n.up = up;
  n.loopback = loop;
  return n;
}

const std::string hwA("\x00\x1a\x2b\x3c\x4d\x5e", 6);
const std::string hwB("\xaa\xbb\xcc\xdd\xee\xff", 6);

}  // namespace

TEST(Wake, MACTextParsesBothWays) {
  struct row {
    const char* text;
    bool ok;
  } rows[] = {
      {"00:1a:2b:3c:4d:5e", true},
      {"00-1A-2B-3C-4D-5E", true},
      {"00:1a:2b:3c:4d", false},
      {"00:1a:2b:3c:4d:5e:6f", false},
      {"00:1a-2b:3c:4d:5e", false},
      {"zz:1a:2b:3c:4d:5e", false},
      {"", false},
  };
  for (auto& r : rows) {
    auto hw = parseMAC(r.text);
    EXPECT_EQ(hw.has_value(), r.ok) << r.text;
    if (hw) {
      EXPECT_EQ(*hw, hwA) << r.text;
    }
  }
  EXPECT_EQ(macText(hwB), "aa:bb:cc:dd:ee:ff");
}

TEST(Wake, MagicPacketIsSyncThenSixteenCopies) {
  std::string p = magicPacket(hwA);
  ASSERT_EQ(p.size(), 102u);
  EXPECT_EQ(p.substr(0, 6), std::string(6, '\xff'));
  for (int i = 0; i < 16; i++) EXPECT_EQ(p.substr(6 + i * 6, 6), hwA) << i;
}

TEST(Wake, DirectedBroadcastPerMask) {
  struct row {
    const char* ip;
    int prefix;
    const char* want;
  } rows[] = {
      {"192.168.1.20", 24, "192.168.1.255"},
      {"172.16.5.9", 16, "172.16.255.255"},
      {"10.0.0.5", 30, "10.0.0.7"},
      {"10.1.2.3", 8, "10.255.255.255"},
  };
  for (auto& r : rows) EXPECT_EQ(formatIPv4(*subnetBroadcast(*parseIPv4(r.ip), r.prefix)), r.want) << r.ip;
}

TEST(Wake, RoutesTakeOnlyPrivateIPv4OfInterfacesThatAreUp) {
  std::vector<netInterface> ifs = {
      mkIface("lo", "", {{"127.0.0.1", 8}}, true, true),
      mkIface("eth0", hwA, {{"192.168.1.20", 24}, {"fe80::1", 64}}),
      mkIface("wan", hwB, {{"203.0.113.7", 24}}),
      mkIface("down", hwB, {{"10.9.9.9", 8}}, false),
      mkIface("vpn", "", {{"172.20.0.2", 16}, {"172.32.0.2", 16}}),
  };
  EXPECT_EQ(wakeRoutes(ifs),
            (std::vector<wakeRoute>{{"192.168.1.20", "192.168.1.255"}, {"172.20.0.2", "172.20.255.255"}}));
}

TEST(Wake, LocalMACsNeedAPrivateIPv4AndSixBytes) {
  std::vector<netInterface> ifs = {
      mkIface("lo", std::string(6, '\0'), {{"127.0.0.1", 8}}, true, true),
      mkIface("eth0", hwA, {{"192.168.1.20", 24}}),
      mkIface("eth0-again", hwA, {{"10.0.0.2", 8}}),
      mkIface("public", hwB, {{"203.0.113.7", 24}, {"2001:db8::1", 64}}),
      mkIface("mapped", hwB, {{"::ffff:10.1.1.1", 96}}),
      mkIface("long", std::string(8, '\x01'), {{"10.0.0.3", 8}}),
  };
  EXPECT_EQ(localMACsOf(ifs), (std::vector<std::string>{"00:1a:2b:3c:4d:5e", "aa:bb:cc:dd:ee:ff"}));
}

TEST(Wake, PeerWakeSendsThreeTimesToPortsNineThenSeven) {
  std::vector<netInterface> ifs = {mkIface("eth0", hwA, {{"192.168.1.20", 24}}),
                                   mkIface("wifi", hwB, {{"10.0.0.5", 30}})};
  std::vector<std::tuple<std::string, std::string, uint16_t, std::string, int>> sent;
  auto fake = [&](const std::string& l, const std::string& b, uint16_t port, std::string_view pkt, int times) {
    sent.emplace_back(l, b, port, std::string(pkt), times);
    return times;
  };
  ASSERT_TRUE(wakePeerWith({"not a mac", "aa:bb:cc:dd:ee:ff"}, ifs, fake));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], std::make_tuple(std::string("192.168.1.20"), std::string("192.168.1.255"), uint16_t(9),
                                     magicPacket(hwB), 3));
  EXPECT_EQ(std::get<2>(sent[1]), 7);
  EXPECT_EQ(std::get<1>(sent[2]), "10.0.0.7");
}

TEST(Wake, PeerWakeFailures) {
  auto none = [](const std::string&, const std::string&, uint16_t, std::string_view, int) { return -1; };
  auto all = [](const std::string&, const std::string&, uint16_t, std::string_view, int t) { return t; };
  std::vector<netInterface> lan = {mkIface("eth0", hwA, {{"192.168.1.20", 24}})};
  std::vector<netInterface> publicOnly = {mkIface("eth0", hwA, {{"203.0.113.7", 24}})};
  EXPECT_EQ(wakePeerWith({}, lan, all).error().msg,
            "The other computer’s network adapter address isn’t known yet (it needs to be seen online once)");
  EXPECT_EQ(wakePeerWith({"nope"}, lan, all).error().msg, "Couldn’t send the wake packet");
  EXPECT_EQ(wakePeerWith({"aa:bb:cc:dd:ee:ff"}, publicOnly, all).error().msg, "Couldn’t send the wake packet");
  EXPECT_EQ(wakePeerWith({"aa:bb:cc:dd:ee:ff"}, lan, none).error().msg, "Couldn’t send the wake packet");
}

TEST(Wake, RealSenderWritesThePacketOnLoopback) {
  asio::io_context ioc;
  udp::socket rx(ioc, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  uint16_t port = rx.local_endpoint().port();
  std::string pkt = magicPacket(hwA);
  EXPECT_EQ(sendBroadcastUDP("127.0.0.1", "127.0.0.1", port, pkt, 3), 3);
  for (int i = 0; i < 3; i++) {
    char buf[256];
    rx.non_blocking(false);
    size_t n = rx.receive(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, n), pkt);
  }
  EXPECT_EQ(sendBroadcastUDP("not an address", "127.0.0.1", port, pkt, 3), -1);
}
