// Discovery beacons: the small JSON datagram each computer broadcasts on the
// peer port every 3 s, how we read the other side's, and where ours go. The
// tasks themselves are App::discoveryListen (beacons and the fast link on
// one socket) and App::discoveryBroadcast.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netif.h"

namespace kv {

struct appTasks;

struct beacon {
  int tq = 1;
  std::string id;
  std::string name;
  int port = 0;
};

// Keys in the order "tq", "id", "name", "port".
std::string beaconJSON(const beacon& b);
// A beacon with "tq" 1 and a non-empty "id"; missing keys read as empty or
// zero, keys of the wrong type spoil the whole beacon.
std::optional<beacon> parseBeacon(std::string_view datagram);
// Beacons count only from private or link-local IPv4 sources (mapped
// forms too).
bool beaconSourceOK(std::string_view ip);

// Where one beacon goes: sent from the interface address to its directed
// broadcast address.
struct beaconTarget {
  std::string from;
  std::string to;
  bool operator==(const beaconTarget&) const = default;
};
// Each address byte OR the inverted mask byte; empty for anything but an
// IPv4 address with a prefix of 0..32.
std::string directedBroadcast(std::string_view ip, int prefix);
// Up, broadcast-capable, non-loopback interfaces (listInterfaces); their
// private IPv4 addresses; in the system's order.
std::vector<beaconTarget> beaconTargets(const std::vector<netInterface>& ifs);
// One beacon from `from` (any port) to to:port, with broadcast allowed.
result<void> sendBeacon(const beaconTarget& t, int port, std::string_view text);

// Adds the agent's two beacon tasks to appTasks.
void addDiscoveryTasks(appTasks& t);

}  // namespace kv
