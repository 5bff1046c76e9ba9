// Hardware addresses and Wake-on-LAN.
#include "panel/devicecontrol.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/asio.h"
#include "base/crypto.h"
#include "base/delayed_tasks.h"
#include "base/env.h"
#include "base/files.h"
#include "base/https_client.h"
#include "base/keepawake.h"
#include "base/net.h"
#include "base/protect.h"
#include "base/selfexe.h"
#include "core/config.h"
#include "panel/notices.h"
#include "panel/startup_entries.h"

namespace kv {

// ---- Hardware addresses and Wake-on-LAN.

std::optional<std::string> parseMAC(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  char sep = text[2];
  if (sep != ':' && sep != '-') return std::nullopt;
  std::string out;
  for (int i = 0; i < 6; i++) {
    if (i > 0 && text[i * 3 - 1] != sep) return std::nullopt;
    auto byte = hexDecode(text.substr(i * 3, 2));
    if (!byte) return std::nullopt;
    out += *byte;
  }
  return out;
}

std::string macText(std::string_view hw) {
  std::string out;
  for (size_t i = 0; i < hw.size(); i++) {
    if (i) out += ':';
    out += hexEncode(hw.substr(i, 1));
  }
  return out;
}

std::string magicPacket(std::string_view hw) {
  std::string p(6, '\xff');
  for (int i = 0; i < 16; i++) p.append(hw);
  return p;
}

namespace {

std::optional<uint32_t> ipv4Of(const std::string& ip) { return parseIPv4(unmapIPv4(ip)); }

}  // namespace

std::vector<std::string> localMACsOf(const std::vector<netInterface>& ifs) {
  std::vector<std::string> out;
  for (auto& i : ifs) {
    if (i.loopback || i.hw.size() != 6) continue;
    bool lan = std::any_of(i.addrs.begin(), i.addrs.end(), [](const ifAddr& a) {
      auto v4 = ipv4Of(a.ip);
      return v4 && privateIPv4(*v4);
    });
    if (!lan) continue;
    std::string t = macText(i.hw);
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

std::vector<std::string> localMACs() { return localMACsOf(listInterfaces()); }

std::vector<wakeRoute> wakeRoutes(const std::vector<netInterface>& ifs) {
  std::vector<wakeRoute> out;
  for (auto& i : ifs) {
    if (!i.up || i.loopback) continue;
    for (auto& a : i.addrs) {
      // Only real IPv4 addresses carry a 4-byte mask; mapped ones are IPv6.
      auto v4 = parseIPv4(a.ip);
      if (!v4 || !privateIPv4(*v4)) continue;
      out.push_back({formatIPv4(*v4), formatIPv4(*subnetBroadcast(*v4, std::clamp(a.prefix, 0, 32)))});
    }
  }
  return out;
}

int sendBroadcastUDP(const std::string& local, const std::string& broadcast, uint16_t port, std::string_view packet,
                     int times) {
  boost::system::error_code ec;
  asio::io_context ioc;
  udp::socket sock(ioc);
  auto from = asio::ip::make_address_v4(local, ec);
  if (ec) return -1;
  auto to = asio::ip::make_address_v4(broadcast, ec);
  if (ec) return -1;
  sock.open(udp::v4(), ec);
  if (ec) return -1;
  sock.set_option(asio::socket_base::broadcast(true), ec);
  sock.bind(udp::endpoint(from, 0), ec);
  if (ec) return -1;
  sock.connect(udp::endpoint(to, port), ec);
  if (ec) return -1;
  int ok = 0;
  for (int i = 0; i < times; i++) {
    sock.send(asio::buffer(packet.data(), packet.size()), 0, ec);
    if (!ec) ok++;
  }
  return ok;
}

result<void> wakePeerWith(const std::vector<std::string>& macs, const std::vector<netInterface>& ifs,
                          const udpBroadcaster& send) {
  if (macs.empty())
    return fail("The other computer’s network adapter address isn’t known yet (it needs to be seen online once)");
  auto routes = wakeRoutes(ifs);
  int written = 0;
  for (auto& text : macs) {
    auto hw = parseMAC(text);
    if (!hw) continue;
    std::string packet = magicPacket(*hw);
    for (auto& r : routes)
      for (uint16_t port : {uint16_t(9), uint16_t(7)})
        written += std::max(0, send(r.local, r.broadcast, port, packet, 3));
  }
  if (written == 0) return fail("Couldn’t send the wake packet");
  return {};
}

result<void> wakePeer(const std::vector<std::string>& macs) {
  return wakePeerWith(macs, listInterfaces(), sendBroadcastUDP);
}

}  // namespace kv
