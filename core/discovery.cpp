#include "core/discovery.h"

#include "base/asio.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/net.h"
#include "core/app.h"
#include "core/fastlink.h"
#include "core/peer.h"

namespace kv {
namespace {

// Entries older than this serve no reader of App::seen.
constexpr auto seenMaxAge = std::chrono::seconds(30);
// Beyond this many devices the oldest go first; a LAN has a handful.
constexpr std::size_t seenMax = 256;

constexpr int bindTries = 41;  // the first try and 40 more
constexpr auto bindPause = milliseconds(500);
constexpr auto listenerRestart = std::chrono::seconds(1);
constexpr auto beaconEvery = std::chrono::seconds(3);

// A present key of the wrong type spoils the beacon; a missing one is left as is.
bool takeInt(const json& o, const char* key, int& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  auto v = it->get<long long>();
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = int(v);
  return true;
}

bool takeString(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::string beaconJSON(const beacon& b) {
  json v = json::object();
  v["tq"] = b.tq;
  v["id"] = b.id;
  v["name"] = b.name;
  v["port"] = b.port;
  std::string s = encodeWireJSON(v);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::optional<beacon> parseBeacon(std::string_view datagram) {
  auto v = parseJSON(datagram);
  if (!v || !v->is_object()) return std::nullopt;
  beacon b;
  b.tq = 0;
  if (!takeInt(*v, "tq", b.tq) || !takeString(*v, "id", b.id) || !takeString(*v, "name", b.name) ||
      !takeInt(*v, "port", b.port))
    return std::nullopt;
  if (b.tq != 1 || b.id.empty()) return std::nullopt;
  return b;
}

bool beaconSourceOK(std::string_view ip) {
  auto a = parseIPv4(unmapIPv4(ip));
  if (!a) return false;
  return privateIPv4(*a) || (*a >> 16) == 0xA9FE;  // 169.254/16
}

std::string directedBroadcast(std::string_view ip, int prefix) {
  auto a = parseIPv4(ip);
  auto b = a ? subnetBroadcast(*a, prefix) : std::nullopt;
  return b ? formatIPv4(*b) : std::string();
}

std::vector<beaconTarget> beaconTargets(const std::vector<netInterface>& ifs) {
  std::vector<beaconTarget> out;
  for (const auto& i : ifs) {
    if (!i.up || !i.broadcast || i.loopback) continue;
    for (const auto& a : i.addrs) {
      if (!parseIPv4(a.ip) || !isPrivateIPv4(a.ip)) continue;
      std::string to = directedBroadcast(a.ip, a.prefix);
      if (!to.empty()) out.push_back({a.ip, to});
    }
  }
  return out;
}

result<void> sendBeacon(const beaconTarget& t, int port, std::string_view text) {
  boost::system::error_code ec;
  auto from = asio::ip::make_address_v4(t.from, ec);
  if (ec) return fail("beacon: bad address " + t.from);
  auto to = asio::ip::make_address_v4(t.to, ec);
  if (ec) return fail("beacon: bad address " + t.to);
  asio::io_context ioc;
  udp::socket s(ioc);
  s.open(udp::v4(), ec);
  if (!ec) s.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) s.bind(udp::endpoint(from, 0), ec);
  if (!ec) s.send_to(asio::buffer(text.data(), text.size()), udp::endpoint(to, std::uint16_t(port)), 0, ec);
  if (ec) return fail("beacon: " + ec.message());
  return {};
}

void addDiscoveryTasks(appTasks& t) {
  t.add([](App& a, std::stop_token st) { a.discoveryListen(st); });
  t.add([](App& a, std::stop_token st) { a.discoveryBroadcast(st); });
}

// ---- The App's tasks.

void App::onBeacon(std::string_view datagram, const std::string& sourceIP) {
  auto b = parseBeacon(datagram);
  if (!b || !beaconSourceOK(sourceIP)) return;
  const std::string host = unmapIPv4(sourceIP);
  bool kickLoop = false;
  {
    std::lock_guard lk(mu);
    if (b->id == cfg.deviceId) return;
    const steadyTime now = svc.clock.now();
    bool fresh = !seen.contains(b->id);
    if (fresh) {
      std::erase_if(seen, [&](const auto& e) { return now - e.second.at > seenMaxAge; });
      while (seen.size() >= seenMax) {
        auto oldest = std::min_element(seen.begin(), seen.end(),
                                       [](const auto& x, const auto& y) { return x.second.at < y.second.at; });
        seen.erase(oldest);
      }
    }
    seen[b->id] = seenDev{host, b->port, b->name, now};
    bool isPeer = cfg.peer && cfg.peer->id == b->id;
    bool away = mode == "offline" || mode == "tailscale";
    kickLoop = isPeer && (fresh || away);
  }
  if (kickLoop) wake();
}

void App::discoveryListen(std::stop_token stop) {
  std::unique_ptr<udpPort> sock;
  for (int i = 0;; ++i) {
    auto s = udpPort::open("0.0.0.0", std::uint16_t(port));
    if (s) {
      sock = std::move(*s);
      break;
    }
    if (i + 1 >= bindTries) {
      logf("discovery listen: %s", s.error().msg.c_str());
      return;
    }
    if (!svc.clock.sleepFor(bindPause, stop)) return;
  }
  sock->setBuffers(4 << 20, 1 << 20);

  fastLinkSettings fs{.clock = svc.clock};
  fs.bridgePort = std::uint16_t(port);
  peerServerEnds ends(fs.bridgePort, fs.dialTimeout, [this](const std::string& ip) { return isMacAddress(ip); });
  while (!stop.stop_requested()) {
    fastPacketConn pc(*sock, [this](std::span<const std::uint8_t> d, const std::string& ip) {
      onBeacon(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()), ip);
    });
    auto r = serveFast(pc, fs, ends, stop);
    if (stop.stop_requested()) return;
    logf("fast link: %s", r ? "listener ended" : r.error().msg.c_str());
    if (!svc.clock.sleepFor(listenerRestart, stop)) return;
  }
}

void App::discoveryBroadcast(std::stop_token stop) {
  do {
    std::string text;
    int p;
    {
      std::lock_guard lk(mu);
      p = port;
      text = beaconJSON({1, cfg.deviceId, cfg.deviceName, port});
    }
    for (const auto& t : beaconTargets(listInterfaces())) (void)sendBeacon(t, p, text);
  } while (svc.clock.sleepFor(beaconEvery, stop));
}

}  // namespace kv
