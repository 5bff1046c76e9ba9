#include "core/kcp.h"

#include <algorithm>
#include <cstring>

namespace kv {
namespace {

constexpr std::int32_t rtoNoDelayMin = 30;
constexpr std::int32_t rtoMin = 100;
constexpr std::int32_t rtoMax = 60000;
constexpr std::uint32_t askSend = 1;  // we want the peer's window
constexpr std::uint32_t askTell = 2;  // the peer wants ours
constexpr std::uint32_t windowFloor = 128;
constexpr std::uint32_t probeInit = 7000;
constexpr std::uint32_t probeLimit = 120000;
constexpr std::uint32_t threshMin = 2;

// Sequence numbers and timestamps wrap; compare them by signed distance.
std::int32_t diff(std::uint32_t later, std::uint32_t earlier) { return static_cast<std::int32_t>(later - earlier); }

std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

bool knownCmd(std::uint8_t c) {
  return c == std::uint8_t(kcpCmd::push) || c == std::uint8_t(kcpCmd::ack) || c == std::uint8_t(kcpCmd::wask) ||
         c == std::uint8_t(kcpCmd::wins);
}

}  // namespace

std::optional<kcpHeader> kcpReadHeader(std::span<const std::uint8_t> b) {
  if (b.size() < kcpOverhead) return std::nullopt;
  const std::uint8_t* p = b.data();
  kcpHeader h;
  h.conv = get32(p);
  h.cmd = p[4];
  h.frg = p[5];
  h.wnd = std::uint16_t(p[6] | p[7] << 8);
  h.ts = get32(p + 8);
  h.sn = get32(p + 12);
  h.una = get32(p + 16);
  h.len = get32(p + 20);
  return h;
}

void kcpWriteHeader(const kcpHeader& h, std::uint8_t* p) {
  put32(p, h.conv);
  p[4] = h.cmd;
  p[5] = h.frg;
  p[6] = std::uint8_t(h.wnd);
  p[7] = std::uint8_t(h.wnd >> 8);
  put32(p + 8, h.ts);
  put32(p + 12, h.sn);
  put32(p + 16, h.una);
  put32(p + 20, h.len);
}

std::optional<std::uint32_t> kcpConv(std::span<const std::uint8_t> packet) {
  if (packet.size() < kcpOverhead) return std::nullopt;
  return get32(packet.data());
}

bool kcpOpensConversation(std::span<const std::uint8_t> packet) {
  auto conv = kcpConv(packet);
  if (!conv) return false;
  while (auto h = kcpReadHeader(packet)) {
    if (h->conv != *conv || !knownCmd(h->cmd) || h->len > packet.size() - kcpOverhead) return false;
    if (h->cmd == std::uint8_t(kcpCmd::push) && h->sn == 0) return true;
    packet = packet.subspan(kcpOverhead + h->len);
  }
  return false;
}

kcpBlock::kcpBlock(std::uint32_t conv, Output output) : conv_(conv), output_(std::move(output)) { out_.reserve(mtu_); }

void kcpBlock::setNoDelay(int nodelay, std::uint32_t interval, std::uint32_t resend, bool noCongestion) {
  nodelay_ = std::max(nodelay, 0);
  rxMinrto_ = nodelay_ ? rtoNoDelayMin : rtoMin;
  interval_ = std::clamp<std::uint32_t>(interval, 10, 5000);
  fastresend_ = resend;
  nocwnd_ = noCongestion;
}

void kcpBlock::setWindow(std::uint32_t send, std::uint32_t receive) {
  if (send > 0) sndWnd_ = send;
  // The window travels as 16 bits.
  if (receive > 0) rcvWnd_ = std::clamp<std::uint32_t>(receive, windowFloor, 0xffff);
}

bool kcpBlock::setMtu(std::uint32_t mtu) {
  if (mtu < 50 || mtu > 0xffff) return false;
  mtu_ = mtu;
  mss_ = mtu - kcpOverhead;
  out_.reserve(mtu_);
  return true;
}

void kcpBlock::send(std::span<const std::uint8_t> bytes) {
  // Top up the last unsent segment first, so small writes share segments.
  if (!sndQueue_.empty() && sndQueue_.back().size() < mss_) {
    auto& last = sndQueue_.back();
    std::size_t n = std::min<std::size_t>(bytes.size(), mss_ - last.size());
    last.insert(last.end(), bytes.begin(), bytes.begin() + n);
    bytes = bytes.subspan(n);
  }
  while (!bytes.empty()) {
    std::size_t n = std::min<std::size_t>(bytes.size(), mss_);
    sndQueue_.emplace_back(bytes.begin(), bytes.begin() + n);
    bytes = bytes.subspan(n);
  }
}

std::size_t kcpBlock::recv(std::span<std::uint8_t> out) {
  bool wasFull = rcvQueue_.size() >= rcvWnd_;
  std::size_t got = 0;
  while (!rcvQueue_.empty()) {
    auto& seg = rcvQueue_.front();
    std::size_t n = std::min(seg.size() - rcvOffset_, out.size() - got);
    if (n > 0) std::memcpy(out.data() + got, seg.data() + rcvOffset_, n);
    got += n;
    rcvOffset_ += n;
    if (rcvOffset_ < seg.size()) break;
    rcvQueue_.pop_front();
    rcvOffset_ = 0;
  }
  readable_ -= got;
  moveReady();
  // The peer may have stopped sending on our closed window: tell it at once.
  if (wasFull && rcvQueue_.size() < rcvWnd_) probe_ |= askTell;
  return got;
}

kcpBlock::inputResult kcpBlock::input(std::span<const std::uint8_t> packet) { return input(packet, current_); }

kcpBlock::inputResult kcpBlock::input(std::span<const std::uint8_t> packet, std::uint32_t now) {
  if (packet.size() < kcpOverhead) return inputResult::tooShort;
  if (diff(now, current_) > 0) current_ = now;
  std::uint32_t prevUna = sndUna_;
  bool gotAck = false;
  std::uint32_t maxAck = 0, maxAckTs = 0, latestTs = 0;

  while (auto h = kcpReadHeader(packet)) {
    if (h->conv != conv_) return inputResult::wrongConv;
    auto body = packet.subspan(kcpOverhead);
    if (h->len > body.size()) return inputResult::badLength;
    if (!knownCmd(h->cmd)) return inputResult::badCommand;
    auto data = body.first(h->len);
    packet = body.subspan(h->len);

    rmtWnd_ = h->wnd;
    dropUna(h->una);
    switch (kcpCmd(h->cmd)) {
      case kcpCmd::ack:
        ackOne(h->sn);
        latestTs = h->ts;
        if (!gotAck || diff(h->sn, maxAck) > 0) {
          gotAck = true;
          maxAck = h->sn;
          maxAckTs = h->ts;
        }
        break;
      case kcpCmd::push:
        if (diff(h->sn, rcvNxt_ + rcvWnd_) < 0) {
          acks_.emplace_back(h->sn, h->ts);
          if (diff(h->sn, rcvNxt_) >= 0) takeData(*h, data);
        }
        break;
      case kcpCmd::wask:
        probe_ |= askTell;
        break;
      case kcpCmd::wins:
        break;
    }
  }
  if (gotAck) {
    countFastAcks(maxAck, maxAckTs);
    // One round-trip sample a datagram, from its last acknowledgement: the
    // acknowledgements of one batch would otherwise outweigh everything
    // else and pull the time-out down to the batch's spread.
    if (diff(current_, latestTs) >= 0) ackSample(diff(current_, latestTs));
  }

  // Congestion window growth (only matters with congestion control on).
  if (diff(sndUna_, prevUna) > 0 && cwnd_ < rmtWnd_) {
    std::uint64_t mss = mss_;
    if (cwnd_ < ssthresh_) {
      cwnd_++;
      incr_ += mss_;
    } else {
      std::uint64_t incr = std::max<std::uint64_t>(incr_, mss);
      incr += mss * mss / incr + mss / 16;
      incr_ = std::uint32_t(std::min<std::uint64_t>(incr, 0xffffffffu));
      if ((cwnd_ + 1) * mss <= incr) cwnd_ = std::uint32_t((incr + mss - 1) / mss);
    }
    if (cwnd_ > rmtWnd_) {
      cwnd_ = rmtWnd_;
      incr_ = rmtWnd_ * mss_;
    }
  }
  return inputResult::ok;
}

void kcpBlock::ackSample(std::int32_t rtt) {
  if (rxSrtt_ == 0) {
    rxSrtt_ = std::max(rtt, 1);
    rxRttval_ = rtt / 2;
  } else {
    std::int64_t delta = std::int64_t(rtt) - rxSrtt_;
    rxSrtt_ = std::int32_t(std::max<std::int64_t>(rxSrtt_ + delta / 8, 1));
    if (delta < 0) delta = -delta;
    // A sample below the expected range moves the spread an eighth as much:
    // quick answers must not shrink the time-out under the slow ones.
    std::int64_t step = (delta - rxRttval_) / (rtt < rxSrtt_ - rxRttval_ ? 32 : 4);
    rxRttval_ = std::int32_t(std::clamp<std::int64_t>(rxRttval_ + step, 0, rtoMax));
  }
  std::int64_t rto = std::int64_t(rxSrtt_) + std::max<std::int64_t>(interval_, 4 * std::int64_t(rxRttval_));
  rxRto_ = std::int32_t(std::clamp<std::int64_t>(rto, rxMinrto_, rtoMax));
}

void kcpBlock::dropUna(std::uint32_t una) {
  while (!sndBuf_.empty() && (sndBuf_.front().acked || diff(una, sndBuf_.front().sn) > 0)) {
    if (!sndBuf_.front().acked) inFlight_--;
    sndBuf_.pop_front();
  }
  sndUna_ = sndBuf_.empty() ? sndNxt_ : sndBuf_.front().sn;
}

void kcpBlock::ackOne(std::uint32_t sn) {
  if (diff(sn, sndUna_) < 0 || diff(sn, sndNxt_) >= 0 || sndBuf_.empty()) return;
  auto& seg = sndBuf_[sn - sndBuf_.front().sn];
  if (!seg.acked) {
    seg.acked = true;
    seg.data = {};
    inFlight_--;
  }
  dropUna(sndUna_);
}

void kcpBlock::countFastAcks(std::uint32_t sn, std::uint32_t ts) {
  if (diff(sn, sndUna_) < 0 || diff(sn, sndNxt_) >= 0) return;
  for (auto& seg : sndBuf_) {
    if (diff(sn, seg.sn) <= 0) break;
    // Only an acknowledgement sent after this segment's last send says it is missing.
    if (!seg.acked && diff(ts, seg.ts) >= 0) seg.fastack++;
  }
}

void kcpBlock::takeData(const kcpHeader& h, std::span<const std::uint8_t> data) {
  std::size_t idx = h.sn - rcvNxt_;  // below rcvWnd_, checked by the caller
  if (idx >= rcvBuf_.size()) rcvBuf_.resize(idx + 1);
  if (rcvBuf_[idx]) return;  // a repeat
  rcvBuf_[idx].emplace(data.begin(), data.end());
  rcvBufCount_++;
  moveReady();
}

void kcpBlock::moveReady() {
  while (!rcvBuf_.empty() && rcvBuf_.front() && rcvQueue_.size() < rcvWnd_) {
    readable_ += rcvBuf_.front()->size();
    rcvQueue_.push_back(std::move(*rcvBuf_.front()));
    rcvBuf_.pop_front();
    rcvBufCount_--;
    rcvNxt_++;
  }
  if (rcvBufCount_ == 0) rcvBuf_.clear();
}

std::uint16_t kcpBlock::unusedWindow() const {
  return rcvQueue_.size() < rcvWnd_ ? std::uint16_t(rcvWnd_ - rcvQueue_.size()) : 0;
}

void kcpBlock::emit(const kcpHeader& h, std::span<const std::uint8_t> data) {
  if (out_.size() + kcpOverhead + data.size() > mtu_) emitFlush();
  std::size_t at = out_.size();
  out_.resize(at + kcpOverhead);
  kcpWriteHeader(h, out_.data() + at);
  out_.insert(out_.end(), data.begin(), data.end());
}

void kcpBlock::emitFlush() {
  if (out_.empty()) return;
  output_(out_);
  out_.clear();
}

void kcpBlock::update(std::uint32_t now) {
  current_ = now;
  if (!updated_) {
    updated_ = true;
    tsFlush_ = now;
  }
  std::int32_t slap = diff(now, tsFlush_);
  if (slap >= 10000 || slap < -10000) {
    tsFlush_ = now;
    slap = 0;
  }
  if (slap >= 0) {
    tsFlush_ += interval_;
    if (diff(now, tsFlush_) >= 0) tsFlush_ = now + interval_;
    flush(now);
  }
}

std::uint32_t kcpBlock::check(std::uint32_t now) const {
  if (!updated_) return now;
  std::uint32_t tsFlush = tsFlush_;
  std::int32_t d = diff(now, tsFlush);
  if (d >= 10000 || d < -10000) tsFlush = now;
  if (diff(now, tsFlush) >= 0) return now;
  std::int32_t minimal = diff(tsFlush, now);
  for (const auto& seg : sndBuf_) {
    if (seg.acked) continue;
    std::int32_t left = diff(seg.resendAt, now);
    if (left <= 0) return now;
    minimal = std::min(minimal, left);
  }
  return now + std::min<std::uint32_t>(std::uint32_t(minimal), interval_);
}

void kcpBlock::flush(std::uint32_t now) {
  current_ = now;
  kcpHeader h;
  h.conv = conv_;
  h.cmd = std::uint8_t(kcpCmd::ack);
  h.wnd = unusedWindow();
  h.una = rcvNxt_;
  for (auto [sn, ts] : acks_) {
    h.sn = sn;
    h.ts = ts;
    emit(h, {});
  }
  acks_.clear();

  // A closed remote window is asked about now and then, backing off.
  if (rmtWnd_ == 0) {
    if (probeWait_ == 0) {
      probeWait_ = probeInit;
      tsProbe_ = current_ + probeWait_;
    } else if (diff(current_, tsProbe_) >= 0) {
      probeWait_ = std::max(probeWait_, probeInit);
      probeWait_ = std::min(probeWait_ + probeWait_ / 2, probeLimit);
      tsProbe_ = current_ + probeWait_;
      probe_ |= askSend;
    }
  } else {
    tsProbe_ = 0;
    probeWait_ = 0;
  }
  h.sn = 0;
  h.ts = 0;
  if (probe_ & askSend) {
    h.cmd = std::uint8_t(kcpCmd::wask);
    emit(h, {});
  }
  if (probe_ & askTell) {
    h.cmd = std::uint8_t(kcpCmd::wins);
    emit(h, {});
  }
  probe_ = 0;

  std::uint32_t cwnd = std::min(sndWnd_, rmtWnd_);
  if (!nocwnd_) cwnd = std::min(cwnd_, cwnd);
  while (!sndQueue_.empty() && diff(sndNxt_, sndUna_ + cwnd) < 0) {
    segment seg;
    seg.sn = sndNxt_++;
    seg.ts = current_;
    seg.resendAt = current_;
    seg.rto = std::uint32_t(rxRto_);
    seg.data = std::move(sndQueue_.front());
    sndQueue_.pop_front();
    sndBuf_.push_back(std::move(seg));
    inFlight_++;
  }

  std::uint32_t resent = fastresend_ > 0 ? fastresend_ : 0xffffffffu;
  std::uint32_t rtomin = nodelay_ == 0 ? std::uint32_t(rxRto_) >> 3 : 0;
  bool lost = false, change = false;
  h.cmd = std::uint8_t(kcpCmd::push);
  for (auto& seg : sndBuf_) {
    if (seg.acked) continue;
    bool need = false;
    if (seg.xmit == 0) {
      need = true;
      seg.rto = std::uint32_t(rxRto_);
      seg.resendAt = current_ + seg.rto + rtomin;
    } else if (diff(current_, seg.resendAt) >= 0) {
      need = true;
      if (nodelay_ == 0) {
        seg.rto += std::max(seg.rto, std::uint32_t(rxRto_));
      } else {
        std::uint32_t step = nodelay_ < 2 ? seg.rto : std::uint32_t(rxRto_);
        seg.rto += step / 2;
      }
      seg.rto = std::min(seg.rto, std::uint32_t(rtoMax));
      seg.resendAt = current_ + seg.rto;
      lost = true;
    } else if (seg.fastack >= resent && (seg.xmit <= fastlimit_ || fastlimit_ == 0)) {
      need = true;
      seg.fastack = 0;
      seg.resendAt = current_ + seg.rto;
      change = true;
    }
    if (!need) continue;
    seg.xmit++;
    seg.ts = current_;
    h.wnd = unusedWindow();
    h.ts = seg.ts;
    h.sn = seg.sn;
    h.una = rcvNxt_;
    h.len = std::uint32_t(seg.data.size());
    emit(h, seg.data);
    if (seg.xmit >= deadLink_) dead_ = true;
  }
  emitFlush();

  if (change) {
    std::uint32_t inflight = sndNxt_ - sndUna_;
    ssthresh_ = std::max(inflight / 2, threshMin);
    cwnd_ = ssthresh_ + resent;
    incr_ = cwnd_ * mss_;
  }
  if (lost) {
    ssthresh_ = std::max(cwnd / 2, threshMin);
    cwnd_ = 1;
    incr_ = mss_;
  }
  if (cwnd_ < 1) {
    cwnd_ = 1;
    incr_ = mss_;
  }
}

}  // namespace kv
