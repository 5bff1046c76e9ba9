// The KCP protocol: a reliable, ordered byte stream over datagrams, as the
// Mac's transport speaks it. This is one control block with no socket, no
// thread and no clock: the owner feeds it datagrams and the time in
// milliseconds, and it hands finished datagrams to an output callback.
//
// Wire format, little-endian, one or more segments per datagram:
//   conv u32 | cmd u8 | frg u8 | wnd u16 | ts u32 | sn u32 | una u32 | len u32 | len bytes
// Commands: push 81, ack 82, window ask 83, window tell 84.
//
// The block always runs in stream mode: outgoing data is cut into segments of
// at most one MSS with frg 0, and incoming segments (whatever their frg) are
// read as one byte stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace kv {

inline constexpr std::size_t kcpOverhead = 24;

enum class kcpCmd : std::uint8_t { push = 81, ack = 82, wask = 83, wins = 84 };

struct kcpHeader {
  std::uint32_t conv = 0;
  std::uint8_t cmd = 0;
  std::uint8_t frg = 0;
  std::uint16_t wnd = 0;
  std::uint32_t ts = 0;
  std::uint32_t sn = 0;
  std::uint32_t una = 0;
  std::uint32_t len = 0;
};

// The header at the front of bytes, or nothing when fewer than 24 bytes.
std::optional<kcpHeader> kcpReadHeader(std::span<const std::uint8_t> bytes);
void kcpWriteHeader(const kcpHeader& h, std::uint8_t* out);

// The conversation id of a datagram (its first four bytes), or nothing when
// it cannot hold a segment.
std::optional<std::uint32_t> kcpConv(std::span<const std::uint8_t> packet);

// True when the datagram is well formed up to and including a push segment
// with sn 0: the first thing a new conversation sends.
bool kcpOpensConversation(std::span<const std::uint8_t> packet);

class kcpBlock {
 public:
  using Output = std::function<void(std::span<const std::uint8_t>)>;

  enum class inputResult { ok, tooShort, wrongConv, badLength, badCommand };

  kcpBlock(std::uint32_t conv, Output output);

  // nodelay 0: normal RTO back-off and a 100 ms RTO floor; 1: gentle back-off
  // and a 30 ms floor; 2: gentler still. interval is kept within 10..5000 ms.
  // resend: fast resend after that many later acknowledgements (0 = off).
  void setNoDelay(int nodelay, std::uint32_t interval, std::uint32_t resend, bool noCongestion);
  // The receive window never goes below 128 (a peer may count on it).
  void setWindow(std::uint32_t send, std::uint32_t receive);
  // False (and no change) when the MTU cannot hold a header and some data.
  bool setMtu(std::uint32_t mtu);

  // Queues bytes for sending. Sending happens on flush/update.
  void send(std::span<const std::uint8_t> bytes);
  // Copies received bytes in order; 0 when none are ready.
  std::size_t recv(std::span<std::uint8_t> out);
  std::size_t readable() const { return readable_; }

  // now: the time the packet came in (round trips are measured to it);
  // without it, the time of the last update or flush.
  inputResult input(std::span<const std::uint8_t> packet);
  inputResult input(std::span<const std::uint8_t> packet, std::uint32_t now);

  // Call every interval (check says when next); flushes when due.
  void update(std::uint32_t now);
  std::uint32_t check(std::uint32_t now) const;
  // Sends acknowledgements, probes and whatever data the windows allow now.
  void flush(std::uint32_t now);

  std::uint32_t conv() const { return conv_; }
  std::uint32_t mss() const { return mss_; }
  std::uint32_t sendWindow() const { return sndWnd_; }
  // Segments queued or in flight, not yet acknowledged.
  std::size_t waitSnd() const { return sndQueue_.size() + inFlight_; }
  // Segments queued and not yet sent.
  std::size_t queued() const { return sndQueue_.size(); }
  // The oldest sequence number not yet acknowledged.
  std::uint32_t sendUna() const { return sndUna_; }
  // A segment went out deadLink (20) times without an acknowledgement.
  bool dead() const { return dead_; }

 private:
  struct segment {
    std::uint32_t sn = 0;
    std::uint32_t ts = 0;
    std::uint32_t resendAt = 0;
    std::uint32_t rto = 0;
    std::uint32_t fastack = 0;
    std::uint32_t xmit = 0;
    bool acked = false;
    std::vector<std::uint8_t> data;
  };

  void ackSample(std::int32_t rtt);
  void dropUna(std::uint32_t una);
  void ackOne(std::uint32_t sn);
  void countFastAcks(std::uint32_t sn, std::uint32_t ts);
  void takeData(const kcpHeader& h, std::span<const std::uint8_t> data);
  void moveReady();
  std::uint16_t unusedWindow() const;
  void emit(const kcpHeader& h, std::span<const std::uint8_t> data);
  void emitFlush();

  std::uint32_t conv_;
  Output output_;
  std::uint32_t mtu_ = 1400;
  std::uint32_t mss_ = 1400 - kcpOverhead;
  bool dead_ = false;

  std::uint32_t sndUna_ = 0, sndNxt_ = 0, rcvNxt_ = 0;
  std::uint32_t ssthresh_ = 2;
  std::int32_t rxRttval_ = 0, rxSrtt_ = 0;
  std::int32_t rxRto_ = 200, rxMinrto_ = 100;
  std::uint32_t sndWnd_ = 32, rcvWnd_ = 128, rmtWnd_ = 128;
  std::uint32_t cwnd_ = 0, incr_ = 0;
  std::uint32_t probe_ = 0;
  std::uint32_t current_ = 0, interval_ = 100, tsFlush_ = 100;
  int nodelay_ = 0;
  bool updated_ = false;
  std::uint32_t tsProbe_ = 0, probeWait_ = 0;
  std::uint32_t deadLink_ = 20;
  std::uint32_t fastresend_ = 0, fastlimit_ = 5;
  bool nocwnd_ = false;

  // Not yet sent: each entry is at most one MSS.
  std::deque<std::vector<std::uint8_t>> sndQueue_;
  // Sent and waiting: consecutive sn from sndUna_; acked entries stay until
  // everything before them is acked too.
  std::deque<segment> sndBuf_;
  std::size_t inFlight_ = 0;
  // Out-of-order arrivals, indexed by sn - rcvNxt_.
  std::deque<std::optional<std::vector<std::uint8_t>>> rcvBuf_;
  std::size_t rcvBufCount_ = 0;
  // In order, ready for recv; the front one may be partly read.
  std::deque<std::vector<std::uint8_t>> rcvQueue_;
  std::size_t rcvOffset_ = 0;
  std::size_t readable_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> acks_;  // (sn, ts)
  std::vector<std::uint8_t> out_;
};

}  // namespace kv
