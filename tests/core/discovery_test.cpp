#include "core/discovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app.h"
#include "tests/core/app_rig.h"
#include "tests/support/app_access.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

TEST(Beacon, JSONKeepsItsKeyOrderAndReadsBack) {
  beacon b{1, "pc00112233445566", "Desk <&> Co", 47800};
  std::string text = beaconJSON(b);
  EXPECT_EQ(text, R"({"tq":1,"id":"pc00112233445566","name":"Desk \u003c\u0026\u003e Co","port":47800})");
  auto back = parseBeacon(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, b.id);
  EXPECT_EQ(back->name, b.name);
  EXPECT_EQ(back->port, 47800);
}

TEST(Beacon, OnlyTq1WithAnIdCounts) {
  struct c {
    const char* text;
    bool ok;
  };
  for (auto [text, ok] : {
           c{R"({"tq":1,"id":"m","name":"Studio","port":47800})", true},
           c{R"({"port":1,"name":"n","id":"m","tq":1,"extra":[1,2]})", true},
           c{R"({"tq":1,"id":"m"})", true},  // name and port left empty
           c{R"({"tq":2,"id":"m","name":"n","port":1})", false},
           c{R"({"id":"m","name":"n","port":1})", false},
           c{R"({"tq":"1","id":"m"})", false},
           c{R"({"tq":1.5,"id":"m"})", false},
           c{R"({"tq":1,"id":""})", false},
           c{R"({"tq":1,"name":"n"})", false},
           c{R"({"tq":1,"id":7})", false},
           c{R"({"tq":1,"id":"m","port":"47800"})", false},
           c{R"({"tq":1,"id":"m","name":5})", false},
           c{R"({"tq":1,"id":"m","port":99999999999})", false},
           c{R"({"tq":1,"id":"m")", false},
           c{R"([1,"m"])", false},
           c{"\xDB", false},
           c{"", false},
       }) {
    EXPECT_EQ(parseBeacon(text).has_value(), ok) << text;
  }
}

TEST(Beacon, SourcesArePrivateOrLinkLocalIPv4) {
  for (const char* ip : {"192.168.1.5", "10.0.0.1", "172.16.0.1", "172.31.255.254", "169.254.3.4", "::ffff:192.168.1.5",
                         "::ffff:169.254.1.1"})
    EXPECT_TRUE(beaconSourceOK(ip)) << ip;
  for (const char* ip : {"172.32.0.1", "8.8.8.8", "100.64.1.1", "127.0.0.1", "fe80::1", "fd00::1", "::1", "", "x"})
    EXPECT_FALSE(beaconSourceOK(ip)) << ip;
}

class OnBeacon : public ::testing::Test {
 protected:
  rig::appRig r{rig::macPeer({"192.168.1.30"})};
  void hear(const std::string& id, const std::string& from, int port = 47800, const std::string& name = "Studio") {
    r.app->onBeacon(beaconJSON({1, id, name, port}), from);
  }
  std::optional<seenDev> seen(const std::string& id) {
    return r.locked([&](App& a) -> std::optional<seenDev> {
      auto it = inside(a).seen.find(id);
      if (it == inside(a).seen.end()) return std::nullopt;
      return it->second;
    });
  }
  bool kicked() { return inside(*r.app).kick.tryTake(); }
  void setMode(const std::string& m) {
    r.locked([&](App& a) { return inside(a).mode = m; });
  }
};

TEST_F(OnBeacon, RecordsPrivateAndLinkLocalSourcesAndIgnoresTheRest) {
  hear("dev1", "192.168.1.40", 47811, "Laptop");
  auto d = seen("dev1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->host, "192.168.1.40");
  EXPECT_EQ(d->port, 47811);
  EXPECT_EQ(d->name, "Laptop");
  EXPECT_EQ(d->at, r.clock.now());

  hear("dev2", "::ffff:169.254.7.8");
  ASSERT_TRUE(seen("dev2"));
  EXPECT_EQ(seen("dev2")->host, "169.254.7.8");

  // A newer beacon replaces the entry.
  r.clock.advance(3s);
  hear("dev1", "10.0.0.9", 47812, "Laptop 2");
  EXPECT_EQ(seen("dev1")->host, "10.0.0.9");
  EXPECT_EQ(seen("dev1")->name, "Laptop 2");
  EXPECT_EQ(seen("dev1")->at, r.clock.now());

  hear("pc00112233445566", "192.168.1.41");  // our own
  hear("pub", "203.0.113.9");
  hear("tail", "100.64.0.5");
  hear("loop", "127.0.0.1");
  r.app->onBeacon(R"({"tq":2,"id":"two","name":"n","port":1})", "192.168.1.42");
  r.app->onBeacon(R"({"tq":1,"id":"","name":"n","port":1})", "192.168.1.42");
  r.app->onBeacon("\xDB", "192.168.1.42");
  r.app->onBeacon("not json", "192.168.1.42");
  EXPECT_EQ(r.locked([](App& a) { return inside(a).seen.size(); }), 2u);
  EXPECT_FALSE(kicked());
}

TEST_F(OnBeacon, ThePairedMacKicksWhenNewOrWhileNotOnTheLAN) {
  setMode("lan");
  hear(rig::macId, "192.168.1.30");
  EXPECT_TRUE(kicked());  // new in seen
  hear(rig::macId, "192.168.1.30");
  EXPECT_FALSE(kicked());  // known, and the LAN is in use
  for (const char* m : {"tailscale", "offline"}) {
    setMode(m);
    hear(rig::macId, "192.168.1.30");
    EXPECT_TRUE(kicked()) << m;
  }
  hear("someone-else", "192.168.1.31");
  EXPECT_FALSE(kicked());
}

TEST_F(OnBeacon, StaleEntriesGoWhenANewDeviceIsHeard) {
  hear("old", "192.168.1.50");
  r.clock.advance(20s);
  hear("recent", "192.168.1.51");
  r.clock.advance(11s);
  hear("recent", "192.168.1.51");  // known: nothing is dropped for it
  EXPECT_TRUE(seen("old"));
  hear("new", "192.168.1.52");
  EXPECT_FALSE(seen("old"));  // 31 s old
  EXPECT_TRUE(seen("recent"));
  EXPECT_TRUE(seen("new"));
}

TEST(BeaconTargets, DirectedBroadcastIsTheAddressOrTheInvertedMask) {
  struct c {
    const char* ip;
    int prefix;
    const char* want;
  };
  for (auto [ip, prefix, want] : {c{"192.168.1.20", 24, "192.168.1.255"}, c{"10.1.2.3", 8, "10.255.255.255"},
                                  c{"172.16.5.4", 12, "172.31.255.255"}, c{"192.168.1.20", 22, "192.168.3.255"},
                                  c{"192.168.1.20", 31, "192.168.1.21"}, c{"192.168.1.20", 32, "192.168.1.20"},
                                  c{"192.168.1.20", 0, "255.255.255.255"}, c{"192.168.1.20", 33, ""},
                                  c{"192.168.1.20", -1, ""}, c{"fe80::1", 64, ""}, c{"", 24, ""}})
    EXPECT_EQ(directedBroadcast(ip, prefix), want) << ip << "/" << prefix;
}

TEST(BeaconTargets, PrivateIPv4OfUpBroadcastInterfacesInOrder) {
  auto nif = [](std::string name, bool up, bool loopback, bool broadcast, std::vector<ifAddr> addrs) {
    netInterface n;
    n.name = std::move(name);
    n.up = up;
    n.loopback = loopback;
    n.broadcast = broadcast;
    n.addrs = std::move(addrs);
    return n;
  };
  std::vector<netInterface> ifs = {
      nif("lo", true, true, false, {{"127.0.0.1", 8}}),
      nif("eth0", true, false, true, {{"192.168.1.20", 24}, {"fe80::1", 64}, {"203.0.113.7", 24}, {"10.4.0.2", 16}}),
      nif("down0", false, false, true, {{"192.168.9.9", 24}}),
      nif("tun0", true, false, false, {{"10.8.0.2", 24}}),
      nif("wlan0", true, false, true, {{"169.254.4.4", 16}, {"172.20.1.1", 20}}),
  };
  EXPECT_EQ(beaconTargets(ifs),
            (std::vector<beaconTarget>{
                {"192.168.1.20", "192.168.1.255"}, {"10.4.0.2", "10.4.255.255"}, {"172.20.1.1", "172.20.15.255"}}));
}

}  // namespace
}  // namespace kv
