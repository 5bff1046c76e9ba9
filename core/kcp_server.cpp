#include "core/kcp_server.h"

#include <algorithm>

namespace kv {
namespace {

// How long update may sleep when no session needs a timer.
constexpr std::uint32_t idleTick = 1000;

// Segments a writer may queue beyond the send window, so that when an
// acknowledgement slides the window the socket's thread has data to send at
// once instead of waiting for the writer to be woken.
constexpr std::size_t queuedBeyondWindow = 512;

std::int32_t diff(std::uint32_t later, std::uint32_t earlier) { return static_cast<std::int32_t>(later - earlier); }

}  // namespace

std::optional<std::span<const std::uint8_t>> fastPacket(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 2 || datagram[0] != fastMark) return std::nullopt;
  return datagram.subspan(1);
}

void tuneFast(kcpBlock& kcp, std::uint32_t interval) {
  kcp.setNoDelay(1, interval, 2, true);
  kcp.setWindow(1024, 4096);
  kcp.setMtu(1300);
}

kcpSession::kcpSession(std::string peer, std::uint32_t conv, msClock clock, Send send, SendMany sendMany)
    : peer_(std::move(peer)),
      conv_(conv),
      clock_(std::move(clock)),
      kcp_(conv,
           [this, send = std::move(send)](std::span<const std::uint8_t> p) {
             if (!sendMany_) return send(peer_, p);
             outBytes_.insert(outBytes_.end(), p.begin(), p.end());
             outEnds_.push_back(outBytes_.size());
           }),
      sendMany_(std::move(sendMany)) {}

void kcpSession::ship() {
  if (outEnds_.empty()) return;
  outSpans_.clear();
  std::size_t at = 0;
  for (std::size_t end : outEnds_) {
    outSpans_.emplace_back(outBytes_.data() + at, end - at);
    at = end;
  }
  sendMany_(peer_, outSpans_);
  outBytes_.clear();
  outEnds_.clear();
}

void kcpSession::tune(const std::function<void(kcpBlock&)>& f) {
  std::lock_guard lk(mu_);
  f(kcp_);
}

std::size_t kcpSession::write(std::span<const std::uint8_t> bytes) { return write(bytes, {}); }

std::size_t kcpSession::write(std::span<const std::uint8_t> first, std::span<const std::uint8_t> then) {
  std::lock_guard lk(mu_);
  if (closed_ || kcp_.dead()) return 0;
  std::size_t taken = 0;
  const std::size_t total = first.size() + then.size();
  if (kcp_.waitSnd() >= kcp_.sendWindow()) return 0;
  while (taken < total && kcp_.waitSnd() < kcp_.sendWindow() + queuedBeyondWindow) {
    auto part = taken < first.size() ? first.subspan(taken) : then.subspan(taken - first.size());
    std::size_t n = std::min<std::size_t>(part.size(), kcp_.mss());
    kcp_.send(part.first(n));
    taken += n;
  }
  if (taken > 0) kcp_.flush(clock_());
  ship();
  return taken;
}

std::size_t kcpSession::read(std::span<std::uint8_t> out) {
  std::lock_guard lk(mu_);
  if (closed_) return 0;
  return kcp_.recv(out);
}

bool kcpSession::readable() const {
  std::lock_guard lk(mu_);
  return !closed_ && kcp_.readable() > 0;
}

bool kcpSession::writable() const {
  std::lock_guard lk(mu_);
  return !closed_ && !kcp_.dead() && kcp_.waitSnd() < kcp_.sendWindow();
}

bool kcpSession::broken() const {
  std::lock_guard lk(mu_);
  return closed_ || kcp_.dead();
}

bool kcpSession::delivered() const {
  std::lock_guard lk(mu_);
  return kcp_.waitSnd() == 0;
}

std::size_t kcpSession::unacknowledged() const {
  std::lock_guard lk(mu_);
  return kcp_.waitSnd();
}

bool kcpSession::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void kcpSession::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  wake();
}

void kcpSession::setWake(std::function<void()> w) {
  std::lock_guard lk(mu_);
  wake_ = std::move(w);
}

void kcpSession::start(std::uint32_t now) {
  std::lock_guard lk(mu_);
  kcp_.update(now);
  ship();
}

std::uint32_t kcpSession::feed(std::span<const std::uint8_t> packet, std::uint32_t now) {
  std::uint32_t next;
  {
    std::lock_guard lk(mu_);
    if (closed_) return idleTick;
    std::uint32_t una = kcp_.sendUna();
    kcp_.input(packet, now);
    // The window slid: what is queued goes now, not at the next tick.
    if (kcp_.sendUna() != una && kcp_.queued() > 0) kcp_.flush(now);
    ship();
    next = kcp_.check(now) - now;
  }
  wake();
  return next;
}

std::uint32_t kcpSession::tick(std::uint32_t now) {
  bool died;
  std::uint32_t next;
  {
    std::lock_guard lk(mu_);
    if (closed_) return idleTick;
    bool wasDead = kcp_.dead();
    kcp_.update(now);
    ship();
    died = !wasDead && kcp_.dead();
    next = kcp_.check(now) - now;
  }
  if (died) wake();
  return next;
}

void kcpSession::wake() {
  std::function<void()> w;
  {
    std::lock_guard lk(mu_);
    w = wake_;
  }
  if (w) w();
}

kcpServer::kcpServer(msClock clock, Send send, Accept accept, kcpServerOptions options)
    : clock_(std::move(clock)), send_(std::move(send)), accept_(std::move(accept)), options_(options) {}

std::uint32_t kcpServer::input(const std::string& peer, std::span<const std::uint8_t> packet) {
  return input(peer, packet, clock_());
}

std::uint32_t kcpServer::input(const std::string& peer, std::span<const std::uint8_t> packet, std::uint32_t now) {
  auto conv = kcpConv(packet);
  if (!conv) return idleTick;
  key k{peer, *conv};
  std::shared_ptr<kcpSession> s;
  {
    std::lock_guard lk(mu_);
    expire(now);
    if (tombstones_.contains(k)) return idleTick;
    if (auto it = sessions_.find(k); it != sessions_.end()) {
      if (it->second->closed()) {
        sessions_.erase(it);
        bury(k, now);
        return idleTick;
      }
      s = it->second;
    }
  }
  if (!s) {
    if (!kcpOpensConversation(packet)) return idleTick;
    if (options_.roomFor && !options_.roomFor(peer)) return idleTick;
    s = std::make_shared<kcpSession>(peer, *conv, clock_, send_, options_.sendMany);
    bool taken = accept_(s);
    std::lock_guard lk(mu_);
    if (!taken) {
      s->close();
      bury(k, now);
      return idleTick;
    }
    sessions_.emplace(k, s);
    s->start(now);
  }
  return s->feed(packet, now);
}

std::uint32_t kcpServer::update() { return update(clock_()); }

std::uint32_t kcpServer::update(std::uint32_t now) {
  std::vector<std::shared_ptr<kcpSession>> live;
  {
    std::lock_guard lk(mu_);
    expire(now);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->closed()) {
        bury(it->first, now);
        it = sessions_.erase(it);
      } else {
        live.push_back(it->second);
        ++it;
      }
    }
  }
  std::uint32_t next = idleTick;
  for (auto& s : live) next = std::min(next, s->tick(now));
  return next;
}

std::size_t kcpServer::sessionCount() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

void kcpServer::closeAll() {
  std::map<key, std::shared_ptr<kcpSession>> all;
  std::uint32_t now = clock_();
  {
    std::lock_guard lk(mu_);
    all.swap(sessions_);
    for (auto& [k, s] : all) bury(k, now);
  }
  for (auto& [k, s] : all) s->close();
}

void kcpServer::bury(const key& k, std::uint32_t now) {
  tombstones_[k] = now;
  tombstoneOrder_.emplace_back(k, now);
  while (tombstones_.size() > options_.maxTombstones && !tombstoneOrder_.empty()) {
    auto& [old, at] = tombstoneOrder_.front();
    if (auto it = tombstones_.find(old); it != tombstones_.end() && it->second == at) tombstones_.erase(it);
    tombstoneOrder_.pop_front();
  }
}

void kcpServer::expire(std::uint32_t now) {
  while (!tombstoneOrder_.empty() && diff(now, tombstoneOrder_.front().second) >= std::int32_t(options_.tombstoneMs)) {
    auto& [old, at] = tombstoneOrder_.front();
    if (auto it = tombstones_.find(old); it != tombstones_.end() && it->second == at) tombstones_.erase(it);
    tombstoneOrder_.pop_front();
  }
}

}  // namespace kv
