#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>

#include "core/discovery.h"

namespace kv {

std::vector<beaconIf> beaconInterfaces() {
  std::vector<beaconIf> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    beaconIf* entry = nullptr;
    for (auto& i : out)
      if (i.name == ifa->ifa_name) entry = &i;
    if (!entry) {
      beaconIf n;
      n.name = ifa->ifa_name;
      n.up = (ifa->ifa_flags & IFF_UP) != 0;
      n.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
      n.broadcast = (ifa->ifa_flags & IFF_BROADCAST) != 0;
      out.push_back(std::move(n));
      entry = &out.back();
    }
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
    auto* a = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    char buf[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) continue;
    int prefix = 0;
    if (ifa->ifa_netmask && ifa->ifa_netmask->sa_family == AF_INET)
      prefix = std::popcount(ntohl(reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr));
    entry->addrs.push_back({buf, prefix});
  }
  freeifaddrs(list);
  return out;
}

}  // namespace kv
