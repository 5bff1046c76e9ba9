#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#ifdef __linux__
#include <netpacket/packet.h>
#endif

#include <bit>
#include <cstring>

#include "base/netif.h"

namespace kv {

namespace {

int prefixOf(const sockaddr* mask) {
  if (!mask) return 0;
  int bits = 0;
  if (mask->sa_family == AF_INET) {
    auto* m = reinterpret_cast<const sockaddr_in*>(mask);
    bits = std::popcount(ntohl(m->sin_addr.s_addr));
  } else if (mask->sa_family == AF_INET6) {
    auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
    for (unsigned char b : m->sin6_addr.s6_addr) bits += std::popcount(b);
  }
  return bits;
}

netInterface& entryFor(std::vector<netInterface>& out, const ifaddrs* ifa) {
  for (auto& i : out)
    if (i.name == ifa->ifa_name) return i;
  netInterface n;
  n.name = ifa->ifa_name;
  n.up = (ifa->ifa_flags & IFF_UP) != 0;
  n.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
  n.broadcast = (ifa->ifa_flags & IFF_BROADCAST) != 0;
  out.push_back(std::move(n));
  return out.back();
}

}  // namespace

std::vector<netInterface> listInterfaces() {
  std::vector<netInterface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    netInterface& n = entryFor(out, ifa);
    if (!ifa->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    switch (ifa->ifa_addr->sa_family) {
      case AF_INET: {
        auto* a = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
        if (inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) n.addrs.push_back({buf, prefixOf(ifa->ifa_netmask)});
        break;
      }
      case AF_INET6: {
        auto* a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
        if (inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) n.addrs.push_back({buf, prefixOf(ifa->ifa_netmask)});
        break;
      }
#ifdef __linux__
      case AF_PACKET: {
        auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
        n.hw.assign(reinterpret_cast<const char*>(ll->sll_addr), ll->sll_halen);
        if (n.hw.find_first_not_of('\0') == std::string::npos) n.hw.clear();
        break;
      }
#endif
      default:
        break;
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace kv
