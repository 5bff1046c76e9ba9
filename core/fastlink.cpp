#include "core/fastlink.h"

#include "base/asio.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/sockwait.h"
#include "core/fastsource.h"
#include "core/peer.h"
#include "core/udpbatch.h"

namespace kv {
namespace {

using std::chrono::steady_clock;

std::uint32_t msNow() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string keyOf(const udp::endpoint& ep) {
  std::string k;
  auto a = ep.address();
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    k.assign(b.begin(), b.end());
  } else {
    auto b = a.to_v6().to_bytes();
    k.assign(b.begin(), b.end());
  }
  k.push_back(char(ep.port() >> 8));
  k.push_back(char(ep.port() & 0xff));
  return k;
}

std::optional<udp::endpoint> endpointOf(std::string_view key) {
  auto port = [&] { return std::uint16_t(std::uint8_t(key[key.size() - 2]) << 8 | std::uint8_t(key.back())); };
  if (key.size() == 6) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), key.data(), 4);
    return udp::endpoint(asio::ip::address_v4(b), port());
  }
  if (key.size() == 18) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), key.data(), 16);
    return udp::endpoint(asio::ip::address_v6(b), port());
  }
  return std::nullopt;
}

bool wouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

int msLeft(steadyTime until) {
  auto d = std::chrono::duration_cast<milliseconds>(until - steady_clock::now()).count();
  return int(std::clamp<long long>(d, 0, 1 << 30));
}

Error timeoutError() { return Error("i/o timeout"); }
Error brokenError() { return Error("fast link: the other computer stopped answering"); }

}  // namespace

// ---- Peer keys.

std::string udpPeerKey(std::string_view ip, std::uint16_t port) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(ip), ec);
  if (ec) return {};
  return keyOf(udp::endpoint(a, port));
}

std::optional<udpPeer> udpPeerOf(std::string_view key) {
  auto ep = endpointOf(key);
  if (!ep) return std::nullopt;
  return udpPeer{ep->address().to_string(), ep->port()};
}

// ---- fastConn.

fastConn::fastConn(std::shared_ptr<kcpSession> session, const fastLinkSettings& s, std::vector<std::uint8_t> already)
    : session_(std::move(session)),
      set_(s),
      wait_(std::make_shared<waitState>()),
      writer_([this](std::span<const std::uint8_t> h, std::span<const std::uint8_t> p) { return put(h, p); }),
      rbuf_(std::max<std::size_t>(64 * 1024, already.size())) {
  std::copy(already.begin(), already.end(), rbuf_.begin());
  rlen_ = already.size();
  session_->setWake([w = wait_] {
    std::lock_guard lk(w->mu);
    w->cv.notify_all();
  });
  keepAlive_ = std::jthread([this](std::stop_token st) { keepAliveLoop(st); });
}

fastConn::~fastConn() {
  close();
  keepAlive_.request_stop();
  if (keepAlive_.joinable()) keepAlive_.join();
  if (closer_.joinable()) closer_.join();
  session_->setWake({});
}

std::unique_ptr<fastConn> newFastConn(std::shared_ptr<kcpSession> session, const fastLinkSettings& s,
                                      std::vector<std::uint8_t> already) {
  return std::make_unique<fastConn>(std::move(session), s, std::move(already));
}

bool firstRequestComplete(std::span<const std::uint8_t> frames) {
  static constexpr std::string_view end = "\r\n\r\n";
  std::string data;
  for (std::size_t at = 0; at + fastHeaderSize <= frames.size();) {
    std::size_t len = std::size_t(frames[at + 1]) << 8 | frames[at + 2];
    std::size_t from = at + fastHeaderSize, to = std::min(frames.size(), from + len);
    if (frames[at] == std::uint8_t(fastKind::data)) data.append(frames.begin() + from, frames.begin() + to);
    if (data.find(end) != std::string::npos) return true;
    at = from + len;
  }
  return false;
}

void fastConn::keepAliveLoop(std::stop_token stop) {
  while (set_.clock.sleepFor(set_.keepAlive, stop)) {
    if (closing_.load()) return;
    if (!frame(fastKind::keepAlive, {})) return;
  }
}

result<void> fastConn::put(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) {
  const steadyTime by = set_.clock.now() + set_.writeDeadline;
  const std::size_t total = header.size() + payload.size();
  std::size_t off = 0;
  for (;;) {
    // Header and payload go in together, sharing segments as one buffer would.
    off += off < header.size() ? session_->write(header.subspan(off), payload)
                               : session_->write(payload.subspan(off - header.size()));
    if (off == total) return {};
    if (session_->broken()) return fail(session_->closed() ? closedConnError() : brokenError());
    std::unique_lock lk(wait_->mu);
    if (!set_.clock.waitUntil(lk, wait_->cv, {}, by, [&] { return session_->writable() || session_->broken(); }))
      return fail(timeoutError());
  }
}

result<void> fastConn::frame(fastKind kind, std::span<const std::uint8_t> payload) {
  return writer_.frame(kind, payload);
}

std::pair<size_t, result<void>> fastConn::write(std::span<const std::uint8_t> bytes) { return writer_.write(bytes); }

result<void> fastConn::writeAll(const void* buf, size_t n) {
  return write({static_cast<const std::uint8_t*>(buf), n}).second;
}

result<void> fastConn::fill() {
  while (rpos_ == rlen_) {
    if (closing_.load()) return fail(closedConnError());
    {
      std::unique_lock lk(wait_->mu);
      set_.clock.waitUntil(lk, wait_->cv, {}, readBy_,
                           [&] { return closing_.load() || session_->readable() || session_->broken(); });
    }
    if (closing_.load()) return fail(closedConnError());
    rpos_ = 0;
    rlen_ = session_->read(rbuf_);
    if (rlen_ > 0) return {};
    if (session_->broken()) return fail(session_->closed() ? closedConnError() : brokenError());
    if (set_.clock.now() >= readBy_) return fail(timeoutError());
  }
  return {};
}

result<size_t> fastConn::read(void* out, size_t n) {
  if (n == 0) return size_t(0);
  std::lock_guard rl(readMu_);
  if (closing_.load()) return fail(closedConnError());
  while (left_ == 0) {
    if (ended_) return fail("EOF");
    // Each header gets the full silence allowance; the payload of a data
    // frame has to follow within the same one.
    readBy_ = set_.clock.now() + set_.readDeadline;
    std::uint8_t h[fastHeaderSize];
    for (std::size_t got = 0; got < fastHeaderSize;) {
      if (auto r = fill(); !r) return fail(r.error());
      std::size_t k = std::min(fastHeaderSize - got, rlen_ - rpos_);
      std::memcpy(h + got, rbuf_.data() + rpos_, k);
      rpos_ += k;
      got += k;
    }
    std::size_t len = std::size_t(h[1]) << 8 | h[2];
    if (h[0] == std::uint8_t(fastKind::data)) {
      left_ = len;  // an empty one is skipped
    } else if (h[0] == std::uint8_t(fastKind::close)) {
      ended_ = true;
    } else {
      while (len > 0) {
        if (auto r = fill(); !r) return fail(r.error());
        std::size_t k = std::min(len, rlen_ - rpos_);
        rpos_ += k;
        len -= k;
      }
    }
  }
  if (auto r = fill(); !r) return fail(r.error());
  std::size_t k = std::min({n, left_, rlen_ - rpos_});
  std::memcpy(out, rbuf_.data() + rpos_, k);
  rpos_ += k;
  left_ -= k;
  return k;
}

void fastConn::close() {
  if (closing_.exchange(true)) return;
  keepAlive_.request_stop();
  {
    std::lock_guard lk(wait_->mu);
    wait_->cv.notify_all();
  }
  writer_.close();
  // The conversation stays until the other side has acknowledged everything
  // (closing earlier drops the answer's tail and leaves the Mac waiting), and
  // goes anyway when nothing is acknowledged for closeLinger or, once
  // acknowledgements came, for as long as a blocked write would wait.
  closer_ = std::thread(
      [s = session_, w = wait_, first = set_.closeLinger, stall = std::max(set_.closeLinger, set_.writeDeadline)] {
        std::unique_lock lk(w->mu);
        std::size_t left = s->unacknowledged();
        bool moved = true;
        for (steadyTime by = steady_clock::now() + first; moved; by = steady_clock::now() + stall) {
          moved = false;
          bool done = w->cv.wait_until(lk, by, [&] {
            if (s->delivered() || s->broken()) return true;
            return moved = s->unacknowledged() < left;
          });
          if (!done) break;
          left = s->unacknowledged();
        }
        lk.unlock();
        s->close();
      });
}

std::string fastConn::remoteAddr() const {
  auto p = udpPeerOf(session_->peer());
  return p ? joinHostPort(p->ip, p->port) : std::string();
}

// ---- pipeBoth.

namespace {

void copyConn(netConn& from, netConn& to) {
  std::vector<char> buf(32 * 1024);
  for (;;) {
    auto n = from.read(buf.data(), buf.size());
    if (!n || !to.writeAll(buf.data(), *n)) return;
  }
}

}  // namespace

void pipeBoth(netConn& a, netConn& b, const std::function<void()>& afterFirst) {
  boundedQueue<int> ended(2);
  {
    std::jthread ab([&] {
      copyConn(a, b);
      ended.send(1);
    });
    std::jthread ba([&] {
      copyConn(b, a);
      ended.send(2);
    });
    ended.receive({});
    if (afterFirst) {
      afterFirst();
    } else {
      b.close();
      a.close();
    }
  }
}

// ---- fastListener.

result<std::unique_ptr<netConn>> fastLinkEndsNotBuilt::dial() {
  return fail("the fast link is not available on this system");
}

bool peerServerEnds::allowed(const std::string& ip) { return allowedAddress(ip); }

result<std::unique_ptr<netConn>> peerServerEnds::dial() { return dialTCP("127.0.0.1", port_, dialTimeout_); }

fastListener::fastListener(kcpServer::Send send, fastLinkSettings s, fastLinkEnds& ends, kcpServer::SendMany sendMany)
    : set_(std::move(s)),
      ends_(ends),
      server_(
          msNow, std::move(send), [this](const std::shared_ptr<kcpSession>& ss) { return accept(ss); },
          kcpServerOptions{.roomFor = [this](const std::string& peer) { return roomFor(peer); },
                           .sendMany = std::move(sendMany)}) {}

fastListener::~fastListener() {
  server_.closeAll();
  bridges_.wait();
  waiting_.clear();
}

std::uint32_t fastListener::input(const std::string& peer, std::span<const std::uint8_t> packet) {
  std::uint32_t next = server_.input(peer, packet);
  admitWaiting();
  return waiting_.empty() ? next : std::min<std::uint32_t>(next, 100);
}

std::uint32_t fastListener::update() {
  std::uint32_t next = server_.update();
  admitWaiting();
  return waiting_.empty() ? next : std::min<std::uint32_t>(next, 100);
}

std::size_t fastListener::admitted() const {
  std::lock_guard lk(countMu_);
  return admitted_;
}

bool fastListener::roomFor(const std::string& peer) const {
  auto from = udpPeerOf(peer);
  if (!from) return true;  // refused by accept
  const bool preferred = ends_.preferred(from->ip);
  std::lock_guard lk(countMu_);
  if (admitted_ >= set_.maxConversations) return false;
  if (preferred) return true;
  if (admitted_ + set_.reservedConversations >= set_.maxConversations) return false;
  auto it = perSource_.find(from->ip);
  return it == perSource_.end() || it->second < set_.maxPerSource;
}

bool fastListener::accept(const std::shared_ptr<kcpSession>& s) {
  // roomFor has just said yes, on this same thread.
  auto from = udpPeerOf(s->peer());
  if (!from || !ends_.allowed(from->ip)) return false;
  {
    std::lock_guard lk(countMu_);
    admitted_++;
    perSource_[from->ip]++;
  }
  s->tune([&](kcpBlock& k) { tuneFast(k, set_.interval); });
  waiting_.push_back({s, from->ip, {}, set_.clock.now() + set_.firstRequestWithin});
  return true;
}

void fastListener::admitWaiting() {
  if (waiting_.empty()) return;
  const steadyTime now = set_.clock.now();
  std::array<std::uint8_t, 4096> buf;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    waiting& w = *it;
    for (std::size_t n; w.got.size() <= set_.firstRequestBytes && (n = w.s->read(buf)) > 0;)
      w.got.insert(w.got.end(), buf.begin(), buf.begin() + n);
    if (firstRequestComplete(w.got)) {
      bridges_.spawn([this, s = w.s, got = std::move(w.got), ip = w.ip]() mutable { bridge(s, std::move(got), ip); });
    } else if (now >= w.until || w.got.size() > set_.firstRequestBytes || w.s->broken()) {
      w.s->close();
      release(w.ip);
    } else {
      ++it;
      continue;
    }
    it = waiting_.erase(it);
  }
}

void fastListener::release(const std::string& ip) {
  std::lock_guard lk(countMu_);
  admitted_--;
  if (auto it = perSource_.find(ip); it != perSource_.end() && --it->second == 0) perSource_.erase(it);
}

void fastListener::bridge(const std::shared_ptr<kcpSession>& s, std::vector<std::uint8_t> already,
                          const std::string& ip) {
  {
    auto fc = newFastConn(s, set_, std::move(already));
    auto tcp = ends_.dial();
    if (!tcp) {
      fc->close();
    } else {
      auto from = udpPeerOf(s->peer());
      sourceNote note(set_.bridgePort, **tcp, {ip, from ? from->port : std::uint16_t(0), s->conv()});
      pipeBoth(*fc, **tcp, [&] {
        (*tcp)->close();
        fc->close();
      });
    }
  }
  release(ip);
}

// ---- udpPort.

struct udpPort::impl {
  asio::io_context ioc;
  udp::socket sock{ioc};
  std::vector<udpIn> in;  // receiveMany's, one reader at a time
};

udpPort::udpPort(std::unique_ptr<impl> p) : p_(std::move(p)) {}
udpPort::~udpPort() = default;

result<std::unique_ptr<udpPort>> udpPort::open(const std::string& ip, std::uint16_t port) {
  auto p = std::make_unique<impl>();
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(ip, ec);
  if (ec) return fail("listen udp " + ip + ": bad address");
  const std::string where = "listen udp " + joinHostPort(ip, port) + ": ";
  p->sock.open(udp::v4(), ec);
  if (!ec) p->sock.bind(udp::endpoint(addr, port), ec);
  if (!ec) p->sock.non_blocking(true, ec);
  if (ec) return fail(where + ec.message());
  udpNoConnReset(static_cast<std::intptr_t>(p->sock.native_handle()));
  return std::unique_ptr<udpPort>(new udpPort(std::move(p)));
}

std::uint16_t udpPort::port() const {
  boost::system::error_code ec;
  auto ep = p_->sock.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void udpPort::setBuffers(int receive, int send) {
  boost::system::error_code ec;
  p_->sock.set_option(asio::socket_base::receive_buffer_size(receive), ec);
  p_->sock.set_option(asio::socket_base::send_buffer_size(send), ec);
}

result<std::optional<std::size_t>> udpPort::receive(std::span<std::uint8_t> buf, std::string& fromKey,
                                                    milliseconds wait) {
  const steadyTime until = steady_clock::now() + wait;
  for (;;) {
    udp::endpoint ep;
    boost::system::error_code ec;
    std::size_t n = p_->sock.receive_from(asio::buffer(buf.data(), buf.size()), ep, 0, ec);
    if (!ec) {
      fromKey = keyOf(ep);
      return n;
    }
    // Windows reports a datagram longer than the buffer as an error; it is
    // noise to us, not a broken socket.
    if (ec == asio::error::message_size) continue;
    if (!wouldBlock(ec)) return fail("read udp: " + ec.message());
    switch (waitSocket(static_cast<nativeSocket>(p_->sock.native_handle()), false, msLeft(until))) {
      case sockReady::ready:
        break;
      case sockReady::timeout:
        return std::optional<std::size_t>();
      case sockReady::failed:
        return fail("read udp: wait failed");
    }
  }
}

result<void> udpPort::send(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                           const std::string& toKey) {
  auto ep = endpointOf(toKey);
  if (!ep) return fail("write udp: bad address");
  const std::array<asio::const_buffer, 2> parts{asio::buffer(head.data(), head.size()),
                                                asio::buffer(body.data(), body.size())};
  for (int tries = 0;; ++tries) {
    boost::system::error_code ec;
    p_->sock.send_to(parts, *ep, 0, ec);
    if (!ec) return {};
    // A full send buffer: give it a moment, then let KCP resend later.
    if (!wouldBlock(ec) || tries == 3) return fail("write udp: " + ec.message());
    waitSocket(static_cast<nativeSocket>(p_->sock.native_handle()), true, 5);
  }
}

result<std::size_t> udpPort::receiveMany(std::span<datagramIn> in, milliseconds wait) {
  const steadyTime until = steady_clock::now() + wait;
  p_->in.resize(in.size());
  for (std::size_t i = 0; i < in.size(); i++) p_->in[i].buf = in[i].buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = udpReceiveBatch(p_->sock, p_->in, ec);
    if (n > 0) {
      for (std::size_t i = 0; i < n; i++) {
        in[i].size = p_->in[i].size;
        in[i].fromKey = keyOf(p_->in[i].from);
      }
      return n;
    }
    if (!wouldBlock(ec)) return fail("read udp: " + ec.message());
    auto ready = waitSocket(static_cast<nativeSocket>(p_->sock.native_handle()), false, msLeft(until));
    if (ready == sockReady::timeout) return std::size_t(0);
    if (ready == sockReady::failed) return fail("read udp: wait failed");
  }
}

result<void> udpPort::sendMany(std::span<const std::uint8_t> head,
                               std::span<const std::span<const std::uint8_t>> bodies, const std::string& toKey) {
  auto ep = endpointOf(toKey);
  if (!ep) return fail("write udp: bad address");
  for (int tries = 0; !bodies.empty(); ++tries) {
    boost::system::error_code ec;
    bodies = bodies.subspan(udpSendBatch(p_->sock, head, bodies, *ep, ec));
    if (!ec) return {};
    // A full send buffer: give it a moment, then let KCP resend later.
    if (!wouldBlock(ec) || tries == 3) return fail("write udp: " + ec.message());
    waitSocket(static_cast<nativeSocket>(p_->sock.native_handle()), true, 5);
  }
  return {};
}

// ---- fastPacketConn.

namespace {
// Datagrams one read takes at most.
constexpr std::size_t readBatchSize = 32;
constexpr std::size_t datagramMax = 2048;
}  // namespace

fastPacketConn::fastPacketConn(udpPort& sock, beaconHandler onBeacon)
    : sock_(sock), onBeacon_(std::move(onBeacon)), batchBuf_(readBatchSize * datagramMax), batchIn_(readBatchSize) {
  for (std::size_t i = 0; i < readBatchSize; i++)
    batchIn_[i].buf = std::span(batchBuf_.data() + i * datagramMax, datagramMax);
  batchOut_.reserve(readBatchSize);
}

void fastPacketConn::toBeacon(std::span<const std::uint8_t> d, const std::string& from) {
  if (d.empty() || !onBeacon_) return;
  std::vector<std::uint8_t> copy(d.begin(), d.end());
  auto src = udpPeerOf(from);
  onBeacon_(copy, src ? src->ip : std::string());
}

result<std::span<const fastPacketConn::packet>> fastPacketConn::readBatch(milliseconds wait) {
  std::lock_guard lk(mu_);
  const steadyTime until = steady_clock::now() + wait;
  batchOut_.clear();
  while (batchOut_.empty()) {
    auto got = sock_.receiveMany(batchIn_, milliseconds(msLeft(until)));
    if (!got) return fail(got.error());
    if (*got == 0) break;
    for (std::size_t i = 0; i < *got; i++) {
      std::span<const std::uint8_t> d(batchIn_[i].buf.data(), batchIn_[i].size);
      if (auto p = fastPacket(d)) {
        batchOut_.push_back({*p, &batchIn_[i].fromKey});
      } else {
        toBeacon(d, batchIn_[i].fromKey);
      }
    }
  }
  return std::span<const packet>(batchOut_);
}

result<void> fastPacketConn::writeMany(std::span<const std::span<const std::uint8_t>> packets, const std::string& to) {
  static constexpr std::uint8_t mark[1] = {fastMark};
  return sock_.sendMany(mark, packets, to);
}

result<std::optional<std::size_t>> fastPacketConn::readFrom(std::span<std::uint8_t> buf, std::string& from,
                                                            milliseconds wait) {
  std::lock_guard lk(mu_);
  const steadyTime until = steady_clock::now() + wait;
  for (;;) {
    auto got = sock_.receive(buf_, from, milliseconds(msLeft(until)));
    if (!got) return fail(got.error());
    if (!*got) return std::optional<std::size_t>();
    std::span<const std::uint8_t> d(buf_.data(), **got);
    if (auto p = fastPacket(d)) {
      std::size_t n = std::min(p->size(), buf.size());
      std::memcpy(buf.data(), p->data(), n);
      return std::optional<std::size_t>(n);
    }
    toBeacon(d, from);
  }
}

result<std::size_t> fastPacketConn::writeTo(std::span<const std::uint8_t> packet, const std::string& to) {
  static constexpr std::uint8_t mark[1] = {fastMark};
  if (auto r = sock_.send(mark, packet, to); !r) return fail(r.error());
  return packet.size();
}

// ---- serveFast.

result<void> serveFast(fastPacketConn& pc, const fastLinkSettings& s, fastLinkEnds& ends, std::stop_token stop) {
  fastListener l([&pc](const std::string& peer, std::span<const std::uint8_t> p) { (void)pc.writeTo(p, peer); }, s,
                 ends, [&pc](const std::string& peer, std::span<const std::span<const std::uint8_t>> ps) {
                   (void)pc.writeMany(ps, peer);
                 });
  logf("fast link: listening on UDP %d", int(pc.port()));
  steadyTime due = steady_clock::now();
  while (!stop.stop_requested()) {
    steadyTime now = steady_clock::now();
    if (now >= due) due = now + milliseconds(std::max<std::uint32_t>(1, l.update()));
    // Short waits so a stop request is seen soon even when the link is idle;
    // rounded up, or the last part of a millisecond is spent spinning.
    auto wait = std::min(std::chrono::ceil<milliseconds>(due - now), milliseconds(100));
    auto got = pc.readBatch(std::max(wait, milliseconds(0)));
    if (!got) return fail(got.error());
    for (const auto& p : *got) due = std::min(due, steady_clock::now() + milliseconds(l.input(*p.from, p.bytes)));
  }
  return {};
}

}  // namespace kv
