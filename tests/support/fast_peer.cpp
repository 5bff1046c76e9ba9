#include "tests/support/fast_peer.h"

#include "base/asio.h"

#include <algorithm>

#include "base/sockwait.h"
#include "tests/support/eventually.h"

namespace kv::test {

namespace {
constexpr std::uint8_t marker = 0xDB;
}

std::vector<streamFrame> parseFrames(const byteString& s, std::size_t* rest) {
  std::vector<streamFrame> out;
  std::size_t at = 0;
  while (s.size() - at >= 3) {
    std::size_t len = std::size_t(s[at + 1]) << 8 | s[at + 2];
    if (s.size() - at - 3 < len) break;
    out.push_back({s[at], byteString(s.begin() + std::ptrdiff_t(at + 3), s.begin() + std::ptrdiff_t(at + 3 + len))});
    at += 3 + len;
  }
  if (rest) *rest = s.size() - at;
  return out;
}

byteString frameBytes(std::uint8_t kind, const byteString& payload) {
  byteString f(3 + payload.size());
  f[0] = kind;
  f[1] = std::uint8_t(payload.size() >> 8);
  f[2] = std::uint8_t(payload.size());
  std::copy(payload.begin(), payload.end(), f.begin() + 3);
  return f;
}

byteString frameData(const std::vector<streamFrame>& frames) {
  byteString out;
  for (const auto& f : frames) {
    if (f.kind == 1) break;
    if (f.kind == 0) out.insert(out.end(), f.payload.begin(), f.payload.end());
  }
  return out;
}

struct fastPeer::sock {
  asio::io_context ioc;
  udp::socket s{ioc};
  udp::endpoint server;
};

fastPeer::fastPeer(std::uint16_t serverPort) : fastPeer(serverPort, options{}) {}

fastPeer::fastPeer(std::uint16_t serverPort, options o)
    : serverPort_(serverPort), opt_(o), sock_(std::make_unique<sock>()), net_(o.seed) {
  auto lo = asio::ip::make_address_v4("127.0.0.1");
  sock_->s.open(udp::v4());
  sock_->s.bind(udp::endpoint(lo, 0));
  sock_->s.non_blocking(true);
  sock_->s.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  sock_->server = udp::endpoint(lo, serverPort_);
  localPort_ = sock_->s.local_endpoint().port();
  thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

fastPeer::~fastPeer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::uint32_t fastPeer::now() const {
  using namespace std::chrono;
  return std::uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

fastPeer::conversation& fastPeer::conv(std::uint32_t id) {
  auto it = convs_.find(id);
  if (it != convs_.end()) return it->second;
  conversation c;
  c.kcp = std::make_unique<kcpClient>(
      id,
      [this](byteString d) {
        d.insert(d.begin(), marker);
        net_.send(1, 0, d, now(), opt_.faults);
      },
      opt_.kcp);
  return convs_.emplace(id, std::move(c)).first->second;
}

void fastPeer::writeRaw(std::uint32_t id, const byteString& bytes) {
  std::lock_guard lk(mu_);
  conv(id).kcp->write(bytes);
}

void fastPeer::writeData(std::uint32_t id, const byteString& bytes) {
  byteString s;
  for (std::size_t at = 0; at < bytes.size(); at += 32768) {
    auto end = std::min(bytes.size(), at + 32768);
    auto f = frameBytes(0, byteString(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(end)));
    s.insert(s.end(), f.begin(), f.end());
  }
  writeRaw(id, s);
}

void fastPeer::writeFrame(std::uint32_t id, std::uint8_t kind, const byteString& payload) {
  writeRaw(id, frameBytes(kind, payload));
}

byteString fastPeer::received(std::uint32_t id) {
  std::lock_guard lk(mu_);
  return conv(id).in;
}

bool fastPeer::closedByServer(std::uint32_t id) {
  std::lock_guard lk(mu_);
  return conv(id).closed;
}

std::size_t fastPeer::dataReceived(std::uint32_t id) {
  std::lock_guard lk(mu_);
  return conv(id).data;
}

void fastPeer::forget(std::uint32_t id) {
  std::lock_guard lk(mu_);
  convs_.erase(id);
}

bool fastPeer::idle(std::uint32_t id) {
  std::lock_guard lk(mu_);
  return conv(id).kcp->idle();
}

void fastPeer::sendDatagram(const byteString& d) {
  std::lock_guard lk(mu_);
  boost::system::error_code ec;
  sock_->s.send_to(asio::buffer(d), sock_->server, 0, ec);
}

bool fastPeer::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return test::eventually(pred, limit);
}

void fastPeer::loop(std::stop_token stop) {
  std::vector<std::uint8_t> buf(65536);
  while (!stop.stop_requested()) {
    waitSocket(static_cast<nativeSocket>(sock_->s.native_handle()), false, 1);
    std::lock_guard lk(mu_);
    const std::uint32_t t = now();
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = sock_->s.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      if (n >= 2 && buf[0] == marker) net_.send(0, 1, std::span(buf.data(), n), t, opt_.faults);
    }
    auto hand = [&](int, int to, std::span<const std::uint8_t> d) {
      if (to == 0) {
        boost::system::error_code ec;
        sock_->s.send_to(asio::buffer(d.data(), d.size()), sock_->server, 0, ec);
        return;
      }
      auto p = d.subspan(1);
      if (p.size() < 4) return;
      std::uint32_t id = p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24;
      if (auto it = convs_.find(id); it != convs_.end()) it->second.kcp->input(p, t);
    };
    net_.deliver(t, hand);
    for (auto& [id, c] : convs_) {
      c.kcp->tick(t);
      auto got = c.kcp->take();
      c.in.insert(c.in.end(), got.begin(), got.end());
      // Walk the frame headers of what is new, once.
      while (!c.closed && c.in.size() - c.scanned >= 3) {
        std::size_t len = std::size_t(c.in[c.scanned + 1]) << 8 | c.in[c.scanned + 2];
        if (c.in.size() - c.scanned - 3 < len) break;
        c.closed = c.in[c.scanned] == 1;
        if (c.in[c.scanned] == 0) c.data += len;
        c.scanned += 3 + len;
      }
    }
    net_.deliver(t, hand);  // what the ticks sent, when the network adds no delay
  }
}

}  // namespace kv::test
