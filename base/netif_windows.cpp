#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <string>
#include <vector>

#include "base/logonce.h"
#include "base/netif.h"
#include "base/text.h"
#include "base/winutil.h"

namespace kv {

namespace {

// The adapter kinds that carry broadcasts: Ethernet, token ring, ATM,
// 802.11 and IEEE 1394. Tunnels, PPP and loopback do not.
bool canBroadcast(DWORD ifType) {
  switch (ifType) {
    case 6:
    case 9:
    case 37:
    case 71:
    case 144:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<netInterface> listInterfaces() {
  std::vector<netInterface> out;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the size query and the read; try a few times.
  for (int i = 0; i < 4 && rc == ERROR_BUFFER_OVERFLOW; i++) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // No adapter at all is an empty list, not a failure.
  if (rc == ERROR_NO_DATA) return out;
  if (rc != NO_ERROR) {
    logOnce("network interfaces", codeErr("GetAdaptersAddresses", rc));
    return out;
  }
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    netInterface n;
    n.name = a->FriendlyName ? narrow(std::wstring_view(a->FriendlyName)) : std::string(a->AdapterName);
    n.up = a->OperStatus == IfOperStatusUp;
    n.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    n.broadcast = canBroadcast(a->IfType);
    n.hw.assign(reinterpret_cast<const char*>(a->PhysicalAddress), a->PhysicalAddressLength);
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      char text[INET6_ADDRSTRLEN] = {};
      const void* src = nullptr;
      if (sa->sa_family == AF_INET)
        src = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
      else if (sa->sa_family == AF_INET6)
        src = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
      if (!src || !inet_ntop(sa->sa_family, src, text, sizeof text)) continue;
      n.addrs.push_back({text, static_cast<int>(u->OnLinkPrefixLength)});
    }
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace kv
