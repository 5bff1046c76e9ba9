// The network interfaces as the system lists them, with their addresses
// and hardware addresses. The rules over them (which addresses count as the
// LAN, which hardware addresses wake the PC) are portable code elsewhere.
#pragma once

#include <string>
#include <vector>

namespace kv {

struct ifAddr {
  std::string ip;  // dotted IPv4 or IPv6 text (no zone)
  int prefix = 0;  // network prefix length
};

struct netInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::string hw;  // raw hardware address bytes; empty when none
  std::vector<ifAddr> addrs;
  bool broadcast = false;  // the link carries broadcasts (beacons go out on it)
};

// In the system's order. Empty when the list cannot be read.
std::vector<netInterface> listInterfaces();

}  // namespace kv
