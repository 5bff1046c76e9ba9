// Address parsing of the peer server: enough of IPv6 to classify a
// socket's source, and which sources may speak to it.
#include "core/peeraddress.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/net.h"
#include "core/peer.h"

namespace kv {

// ---- Address parsing: enough of IPv6 to classify a socket's source.

namespace {

struct ipAddr {
  bool v4 = false;
  uint32_t a4 = 0;               // when v4
  std::array<uint8_t, 16> a6{};  // when not
};

}  // namespace

std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  std::vector<uint16_t> head, tail;
  bool gap = false;
  std::vector<uint16_t>* cur = &head;
  std::optional<uint32_t> v4tail;
  if (s.starts_with("::")) {
    gap = true;
    cur = &tail;
    s.remove_prefix(2);
  } else if (s.starts_with(":")) {
    return std::nullopt;
  }
  while (!s.empty()) {
    auto colon = s.find(':');
    std::string_view part = s.substr(0, colon);
    if (part.find('.') != std::string_view::npos) {
      if (colon != std::string_view::npos) return std::nullopt;  // dotted part only at the end
      v4tail = parseIPv4(part);
      if (!v4tail) return std::nullopt;
      s = {};
      break;
    }
    if (part.empty() || part.size() > 4) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v, 16);
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    cur->push_back(static_cast<uint16_t>(v));
    if (colon == std::string_view::npos) {
      s = {};
      break;
    }
    s.remove_prefix(colon + 1);
    if (s.starts_with(":")) {
      if (gap) return std::nullopt;
      gap = true;
      cur = &tail;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;  // a trailing single colon
    }
  }
  size_t groups = head.size() + tail.size() + (v4tail ? 2 : 0);
  if (groups > 8 || (!gap && groups != 8) || (gap && groups == 8)) return std::nullopt;
  std::vector<uint16_t> all = head;
  all.resize(8 - tail.size() - (v4tail ? 2 : 0), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  if (v4tail) {
    all.push_back(static_cast<uint16_t>(*v4tail >> 16));
    all.push_back(static_cast<uint16_t>(*v4tail & 0xffff));
  }
  for (size_t i = 0; i < 8; i++) {
    out[2 * i] = static_cast<uint8_t>(all[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(all[i] & 0xff);
  }
  return out;
}

namespace {

std::optional<ipAddr> parseIP(std::string_view s) {
  if (s.starts_with('[') && s.ends_with(']')) s = s.substr(1, s.size() - 2);
  if (auto pct = s.find('%'); pct != std::string_view::npos) s = s.substr(0, pct);  // a zone names the link only
  ipAddr ip;
  if (s.find(':') == std::string_view::npos) {
    auto v4 = parseIPv4(s);
    if (!v4) return std::nullopt;
    ip.v4 = true;
    ip.a4 = *v4;
    return ip;
  }
  auto v6 = parseIPv6(s);
  if (!v6) return std::nullopt;
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(mapped), std::end(mapped), v6->begin())) {
    ip.v4 = true;
    ip.a4 = (uint32_t((*v6)[12]) << 24) | (uint32_t((*v6)[13]) << 16) | (uint32_t((*v6)[14]) << 8) | (*v6)[15];
    return ip;
  }
  ip.a6 = *v6;
  return ip;
}

bool inNet4(uint32_t a, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (a & mask) == net;
}

}  // namespace

std::optional<std::array<uint8_t, 16>> addressBytes(std::string_view s) {
  auto ip = parseIP(s);
  if (!ip) return std::nullopt;
  if (!ip->v4) return ip->a6;
  std::array<uint8_t, 16> out{};
  out[10] = out[11] = 0xff;
  for (int i = 0; i < 4; i++) out[12 + i] = static_cast<uint8_t>(ip->a4 >> (24 - 8 * i));
  return out;
}

bool allowedAddress(std::string_view text) {
  auto ip = parseIP(text);
  if (!ip) return false;
  if (ip->v4) {
    uint32_t a = ip->a4;
    return inNet4(a, 0x7F000000, 8) || privateIPv4(a) || inNet4(a, 0xA9FE0000, 16) || inNet4(a, 0x64400000, 10);
  }
  const auto& b = ip->a6;
  static constexpr std::array<uint8_t, 16> loop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (b == loop) return true;
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return false;
}

bool allowedRemote(const httpRequest& req) { return allowedAddress(req.remoteIP); }

std::optional<httpResponse> peerFilter(const httpRequest& req) {
  if (allowedRemote(req)) return std::nullopt;
  return httpResponse::text(403, "forbidden");
}

std::string remoteHost(const httpRequest& req) {
  auto ip = parseIP(req.remoteIP);
  if (!ip || !ip->v4) return "";
  return formatIPv4(ip->a4);
}

bool isPrivateIPv4(std::string_view text) {
  auto ip = parseIP(text);
  return ip && ip->v4 && privateIPv4(ip->a4);
}

std::vector<std::string> lanAddrsOf(const std::vector<netInterface>& ifs) {
  std::vector<std::string> out;
  for (auto& i : ifs) {
    if (!i.up || i.loopback) continue;
    for (auto& a : i.addrs) {
      auto ip = parseIP(a.ip);
      if (ip && ip->v4 && privateIPv4(ip->a4)) out.push_back(formatIPv4(ip->a4));
    }
  }
  return out;
}

std::vector<std::string> lanAddrs() {
  // Listing the interfaces is a round of system calls (netlink, IP Helper)
  // that every signed /v1/info would pay; the addresses are taken again at
  // most once a second.
  static std::mutex mu;
  static std::vector<std::string> addrs;
  static std::optional<std::chrono::steady_clock::time_point> at;
  std::lock_guard lk(mu);
  const auto now = std::chrono::steady_clock::now();
  if (!at || now - *at >= std::chrono::seconds(1)) {
    addrs = lanAddrsOf(listInterfaces());
    at = now;
  }
  return addrs;
}

}  // namespace kv
