#include "tests/support/kcp_client.h"

#include <algorithm>
#include <cstdlib>

namespace kv::test {
namespace {

constexpr std::uint8_t cmdPush = 81, cmdAck = 82, cmdAsk = 83, cmdTell = 84;
constexpr std::size_t headerLen = 24;

// Little-endian fields, read and written a byte at a time.
std::uint32_t le(std::span<const std::uint8_t> b, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}

void putLe(std::vector<std::uint8_t>& out, std::uint32_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

bool before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

struct seg {
  std::uint8_t cmd;
  std::uint16_t wnd;
  std::uint32_t ts, sn, una;
  std::span<const std::uint8_t> data;
};

// The whole datagram or nothing.
bool parse(std::span<const std::uint8_t> d, std::uint32_t conv, std::vector<seg>& out) {
  std::size_t at = 0;
  while (at < d.size()) {
    if (d.size() - at < headerLen) return false;
    if (le(d, at, 4) != conv) return false;
    seg s;
    s.cmd = d[at + 4];
    if (s.cmd < cmdPush || s.cmd > cmdTell) return false;
    s.wnd = std::uint16_t(le(d, at + 6, 2));
    s.ts = le(d, at + 8, 4);
    s.sn = le(d, at + 12, 4);
    s.una = le(d, at + 16, 4);
    std::uint32_t len = le(d, at + 20, 4);
    if (len > d.size() - at - headerLen) return false;
    s.data = d.subspan(at + headerLen, len);
    out.push_back(s);
    at += headerLen + len;
  }
  return true;
}

}  // namespace

kcpClient::kcpClient(std::uint32_t conv, Out out) : kcpClient(conv, std::move(out), settings{}) {}

kcpClient::kcpClient(std::uint32_t conv, Out out, settings s)
    : conv_(conv), out_(std::move(out)), set_(s), mss_(s.mtu - std::uint32_t(headerLen)) {}

void kcpClient::write(std::span<const std::uint8_t> bytes) {
  backlog_.insert(backlog_.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> kcpClient::take(std::size_t max) {
  std::vector<std::uint8_t> got;
  while (!delivered_.empty() && got.size() < max) {
    auto& front = delivered_.front();
    std::size_t n = std::min(front.size() - takenFront_, max - got.size());
    got.insert(got.end(), front.begin() + std::ptrdiff_t(takenFront_), front.begin() + std::ptrdiff_t(takenFront_ + n));
    takenFront_ += n;
    if (takenFront_ == front.size()) {
      delivered_.pop_front();
      takenFront_ = 0;
    }
  }
  ready_ -= got.size();
  if (windowWasShut_ && freeWindow() > 0) {
    windowWasShut_ = false;
    tellPending_ = set_.tellWindow;
  }
  return got;
}

std::uint16_t kcpClient::freeWindow() const {
  std::size_t used = delivered_.size();
  return used >= set_.recvWindow ? 0 : std::uint16_t(std::min<std::size_t>(set_.recvWindow - used, 0xffff));
}

std::uint32_t kcpClient::rto() const {
  if (srtt_ == 0) return 100;
  return std::uint32_t(std::clamp<std::int64_t>(srtt_ + 4 * rttvar_, 30, 3000));
}

void kcpClient::put(std::uint8_t cmd, std::uint32_t ts, std::uint32_t sn, std::span<const std::uint8_t> data) {
  if (dgram_.size() + headerLen + data.size() > set_.mtu) ship();
  putLe(dgram_, conv_, 4);
  dgram_.push_back(cmd);
  dgram_.push_back(0);
  putLe(dgram_, freeWindow(), 2);
  putLe(dgram_, ts, 4);
  putLe(dgram_, sn, 4);
  putLe(dgram_, rcvNext_, 4);
  putLe(dgram_, std::uint32_t(data.size()), 4);
  dgram_.insert(dgram_.end(), data.begin(), data.end());
}

void kcpClient::ship() {
  if (dgram_.empty()) return;
  out_(std::move(dgram_));
  dgram_.clear();
}

void kcpClient::input(std::span<const std::uint8_t> datagram, std::uint32_t now) {
  now_ = now;
  std::vector<seg> segs;
  if (!parse(datagram, conv_, segs)) return;
  for (const auto& s : segs) {
    remoteWnd_ = s.wnd;
    while (!flight_.empty() && before(flight_.begin()->first, s.una)) flight_.erase(flight_.begin());
    switch (s.cmd) {
      case cmdAck: {
        auto it = flight_.find(s.sn);
        if (it == flight_.end()) break;
        if (!before(now, s.ts) && it->second.sentAt == s.ts) {
          std::int64_t r = std::int64_t(now - s.ts);
          if (srtt_ == 0) {
            srtt_ = std::max<std::int64_t>(r, 1);
            rttvar_ = r / 2;
          } else {
            rttvar_ = (3 * rttvar_ + std::llabs(r - srtt_)) / 4;
            srtt_ = std::max<std::int64_t>((7 * srtt_ + r) / 8, 1);
          }
        }
        flight_.erase(it);
        for (auto& [sn, f] : flight_) {
          if (!before(sn, s.sn)) break;
          if (!before(s.ts, f.sentAt)) f.passed++;
        }
        break;
      }
      case cmdPush: {
        if (before(s.sn, rcvNext_)) {
          pendingAcks_.emplace_back(s.sn, s.ts);  // a repeat: acknowledge again so it stops
          break;
        }
        if (s.sn - rcvNext_ >= freeWindow()) break;  // no room: let it come again
        pendingAcks_.emplace_back(s.sn, s.ts);
        early_.try_emplace(s.sn, s.data.begin(), s.data.end());
        for (auto it = early_.find(rcvNext_); it != early_.end(); it = early_.find(rcvNext_)) {
          ready_ += it->second.size();
          delivered_.push_back(std::move(it->second));
          early_.erase(it);
          rcvNext_++;
        }
        break;
      }
      case cmdAsk:
        tellPending_ = true;
        break;
      case cmdTell:
        break;
    }
  }
  if (freeWindow() == 0) windowWasShut_ = true;
}

void kcpClient::tick(std::uint32_t now) {
  now_ = now;
  if (ticked_ && before(now, lastTick_ + set_.interval)) return;
  ticked_ = true;
  lastTick_ = now;

  for (auto [sn, ts] : pendingAcks_) put(cmdAck, ts, sn, {});
  pendingAcks_.clear();
  if (tellPending_) {
    put(cmdTell, 0, 0, {});
    tellPending_ = false;
  }
  if (remoteWnd_ == 0) {
    if (nextProbe_ == 0) {
      nextProbe_ = now + 300;
    } else if (!before(now, nextProbe_)) {
      put(cmdAsk, 0, 0, {});
      probes_++;
      nextProbe_ = now + 300;
    }
  } else {
    nextProbe_ = 0;
  }

  for (auto& [sn, f] : flight_) {
    bool late = !before(now, f.due);
    if (!late && f.passed < 2) continue;
    if (late) f.backoff = std::min<std::uint32_t>(f.backoff + 1, 5);
    f.due = now + std::min<std::uint32_t>(rto() << f.backoff, 3000);
    f.passed = 0;
    f.sentAt = now;
    put(cmdPush, now, sn, f.bytes);
  }

  std::uint32_t limit = std::min(set_.sendWindow, remoteWnd_);
  while (!backlog_.empty()) {
    std::uint32_t oldest = flight_.empty() ? nextSn_ : flight_.begin()->first;
    if (nextSn_ - oldest >= limit) break;
    std::size_t n = std::min<std::size_t>(backlog_.size(), mss_);
    flying f;
    f.bytes.assign(backlog_.begin(), backlog_.begin() + std::ptrdiff_t(n));
    backlog_.erase(backlog_.begin(), backlog_.begin() + std::ptrdiff_t(n));
    f.sentAt = now;
    f.due = now + rto();
    std::uint32_t sn = nextSn_++;
    put(cmdPush, now, sn, f.bytes);
    flight_.emplace(sn, std::move(f));
  }
  ship();
}

void lossyNet::send(int from, int to, std::span<const std::uint8_t> bytes, std::uint32_t now, const netFaults& f) {
  std::uniform_real_distribution<double> coin(0, 1);
  std::uniform_int_distribution<std::uint32_t> delay(f.minDelay, std::max(f.minDelay, f.maxDelay));
  int copies = coin(rng_) < f.duplicate ? 2 : 1;
  for (int i = 0; i < copies; ++i) {
    sent_++;
    if (coin(rng_) < f.loss) {
      dropped_++;
      continue;
    }
    queue_.emplace(key{now + delay(rng_), seq_++}, item{from, to, {bytes.begin(), bytes.end()}});
  }
}

void lossyNet::deliver(std::uint32_t now, const std::function<void(int, int, std::span<const std::uint8_t>)>& fn) {
  while (!queue_.empty()) {
    auto it = queue_.begin();
    if (static_cast<std::int32_t>(it->first.at - now) > 0) break;
    auto msg = std::move(it->second);
    queue_.erase(it);
    fn(msg.from, msg.to, msg.bytes);
  }
}

}  // namespace kv::test
