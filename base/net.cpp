#include <cstring>

#include "base/log.h"
#include "base/logonce.h"
#include "base/socketconn.h"
#include "base/sockwait.h"
#include "base/tcpinfo.h"

namespace kv {
namespace {

constexpr int kSlice = 100;  // ms: how often a blocked call looks at the closed flag

}  // namespace

std::string endpointText(const tcp::endpoint& ep) { return joinHostPort(ep.address().to_string(), ep.port()); }

socketConn::socketConn(std::shared_ptr<asio::io_context> ioc, tcp::socket sock, std::string pending)
    : ioc_(std::move(ioc)), sock_(std::move(sock)), pending_(std::move(pending)) {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
  auto r = sock_.remote_endpoint(ec);
  if (!ec) remote_ = endpointText(r);
  auto l = sock_.local_endpoint(ec);
  if (!ec) local_ = endpointText(l);
}

socketConn::~socketConn() {
  boost::system::error_code ec;
  sock_.close(ec);
}

result<size_t> socketConn::read(void* buf, size_t n) {
  if (n == 0) return 0;
  if (pendingOff_ < pending_.size()) {
    size_t k = std::min(n, pending_.size() - pendingOff_);
    std::memcpy(buf, pending_.data() + pendingOff_, k);
    pendingOff_ += k;
    if (pendingOff_ == pending_.size()) {
      pending_.clear();
      pendingOff_ = 0;
    }
    return k;
  }
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (closed_) return fail("use of closed network connection");
    boost::system::error_code ec;
    size_t got = sock_.read_some(asio::buffer(buf, n), ec);
    if (!ec) return got;
    if (ec == asio::error::eof) return fail("EOF");
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
      if (closed_) return fail("use of closed network connection");
      return fail("read: " + ec.message());
    }
    long long limit = rto_;
    if (limit > 0) {
      auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (spent >= limit) return fail("i/o timeout");
    }
    if (waitSocket(static_cast<nativeSocket>(sock_.native_handle()), false, kSlice) == sockReady::failed)
      return fail("read: poll failed");
  }
}

result<void> socketConn::writeAll(const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  auto start = std::chrono::steady_clock::now();
  while (n > 0) {
    if (closed_) return fail("use of closed network connection");
    boost::system::error_code ec;
    size_t put = sock_.write_some(asio::buffer(p, n), ec);
    if (!ec) {
      p += put;
      n -= put;
      continue;
    }
    if (ec != asio::error::would_block && ec != asio::error::try_again) return fail("write: " + ec.message());
    long long limit = wto_;
    if (limit > 0) {
      auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (spent >= limit) return fail("i/o timeout");
    }
    if (waitSocket(static_cast<nativeSocket>(sock_.native_handle()), true, kSlice) == sockReady::failed)
      return fail("write: poll failed");
  }
  return {};
}

void socketConn::close() {
  if (closed_.exchange(true)) return;
  // Only a shutdown here: the socket itself is closed by its owner, so a
  // reader on another thread never sees a reused handle.
  shutdownSocket(static_cast<nativeSocket>(sock_.native_handle()));
}

std::optional<tcpCounters> socketConn::counters() {
  tcpCounters c;
  if (closed_) return std::nullopt;
  if (auto r = readTCPCounters(static_cast<nativeSocket>(sock_.native_handle()), c.rttUs, c.bytesRetrans, c.bytesOut);
      !r) {
    logOnce("tcp counters", r.error());
    return std::nullopt;
  }
  return c;
}

bool socketConn::tune(const tcpTuning& t) {
  boost::system::error_code ec;
  bool ok = true;
  sock_.set_option(tcp::no_delay(t.noDelay), ec);
  ok = ok && !ec;
  if (t.sendBuffer > 0) {
    sock_.set_option(asio::socket_base::send_buffer_size(t.sendBuffer), ec);
    ok = ok && !ec;
  }
  if (t.keepAliveIdle.count() > 0) {
    ok = setKeepAlive(static_cast<nativeSocket>(sock_.native_handle()), static_cast<int>(t.keepAliveIdle.count()),
                      static_cast<int>(t.keepAliveInterval.count()), t.keepAliveProbes) &&
         ok;
  }
  return ok;
}

result<void> readFull(netConn& c, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    auto r = c.read(p, n);
    if (!r) return fail(r.error());
    p += *r;
    n -= *r;
  }
  return {};
}

result<std::unique_ptr<netConn>> dialTCP(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  auto ioc = std::make_shared<asio::io_context>();
  tcp::socket sock(*ioc);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  std::vector<tcp::endpoint> eps;
  if (!ec) {
    eps.emplace_back(addr, port);
  } else {
    tcp::resolver res(*ioc);
    auto found = res.resolve(host, std::to_string(port), ec);
    if (ec) return fail("dial tcp " + joinHostPort(host, port) + ": " + ec.message());
    for (auto& e : found) eps.push_back(e.endpoint());
  }
  boost::system::error_code result = asio::error::host_not_found;
  bool done = false;
  asio::steady_timer timer(*ioc);
  timer.expires_after(timeout);
  timer.async_wait([&](const boost::system::error_code& e) {
    if (!e && !done) {
      boost::system::error_code ig;
      sock.close(ig);
    }
  });
  asio::async_connect(sock, eps, [&](const boost::system::error_code& e, const tcp::endpoint&) {
    done = true;
    result = e;
    timer.cancel();
  });
  ioc->run();
  if (!done || result) {
    std::string why = (!done || result == asio::error::operation_aborted) ? "i/o timeout" : result.message();
    return fail("dial tcp " + joinHostPort(host, port) + ": " + why);
  }
  ioc->restart();
  sock.set_option(tcp::no_delay(true), ec);
  return std::unique_ptr<netConn>(std::make_unique<socketConn>(std::move(ioc), std::move(sock)));
}

std::string joinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

result<std::pair<std::string, uint16_t>> splitHostPort(std::string_view hp) {
  std::string_view host, port;
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':')
      return fail("missing port in address");
    host = hp.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    port = hp.substr(close + 2);
  } else {
    auto colon = hp.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected bracket in address");
    port = hp.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5) return fail("invalid port");
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail("invalid port");
    v = v * 10 + unsigned(c - '0');
  }
  if (v == 0 || v > 65535) return fail("invalid port");
  return std::pair{std::string(host), static_cast<uint16_t>(v)};
}

std::optional<uint32_t> parseIPv4(std::string_view s) {
  uint32_t out = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    unsigned v = 0;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + unsigned(s[i] - '0');
      if (v > 255 || i - start >= 3) return std::nullopt;
      i++;
    }
    if (i - start > 1 && s[start] == '0') return std::nullopt;  // no octal-looking parts
    out = out << 8 | v;
    parts++;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      i++;
    }
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

std::string formatIPv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) + "." +
         std::to_string(a & 255);
}

std::string unmapIPv4(std::string_view ip) {
  for (std::string_view pre : {"::ffff:", "::FFFF:"}) {
    if (ip.starts_with(pre) && parseIPv4(ip.substr(pre.size()))) return std::string(ip.substr(pre.size()));
  }
  return std::string(ip);
}

bool privateIPv4(uint32_t a) {
  auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16);
}

std::optional<uint32_t> subnetBroadcast(uint32_t a, int prefix) {
  if (prefix < 0 || prefix > 32) return std::nullopt;
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
  return a | ~mask;
}

}  // namespace kv
