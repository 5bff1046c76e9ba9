// The Mac's end of the fast link for tests: a KCP peer written on its own,
// from the wire format, so that tests of the server side talk to a second
// implementation rather than to itself. Plus a datagram network that loses,
// duplicates and reorders on a seeded random generator and a driven clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <vector>

namespace kv::test {

class kcpClient {
 public:
  using Out = std::function<void(std::vector<std::uint8_t> datagram)>;

  struct settings {
    std::uint32_t mtu = 1300;
    std::uint32_t sendWindow = 1024;
    std::uint32_t recvWindow = 4096;  // segments
    std::uint32_t interval = 10;
    // Announce a reopened receive window at once; when off, the other side
    // has to ask for it.
    bool tellWindow = true;
  };

  kcpClient(std::uint32_t conv, Out out);
  kcpClient(std::uint32_t conv, Out out, settings s);

  void write(std::span<const std::uint8_t> bytes);
  // Takes up to max received bytes, in order.
  std::vector<std::uint8_t> take(std::size_t max = SIZE_MAX);
  std::size_t received() const { return ready_; }

  // One datagram from the other side. Malformed ones are dropped whole.
  void input(std::span<const std::uint8_t> datagram, std::uint32_t now);
  // Call every millisecond or so.
  void tick(std::uint32_t now);

  // Everything written has been acknowledged.
  bool idle() const { return backlog_.empty() && flight_.empty(); }
  std::uint32_t conv() const { return conv_; }
  std::uint32_t remoteWindow() const { return remoteWnd_; }
  std::size_t probesSent() const { return probes_; }

 private:
  struct flying {
    std::vector<std::uint8_t> bytes;
    std::uint32_t sentAt = 0;
    std::uint32_t due = 0;
    std::uint32_t backoff = 0;
    std::uint32_t passed = 0;  // later segments acknowledged since its last send
  };

  void put(std::uint8_t cmd, std::uint32_t ts, std::uint32_t sn, std::span<const std::uint8_t> data);
  void ship();
  std::uint16_t freeWindow() const;
  std::uint32_t rto() const;

  std::uint32_t conv_;
  Out out_;
  settings set_;
  std::uint32_t mss_;
  std::uint32_t lastTick_ = 0;
  bool ticked_ = false;
  std::uint32_t now_ = 0;

  std::deque<std::uint8_t> backlog_;
  std::map<std::uint32_t, flying> flight_;  // by sn
  std::uint32_t nextSn_ = 0;
  std::uint32_t remoteWnd_ = 128;
  std::uint32_t nextProbe_ = 0;
  std::size_t probes_ = 0;
  std::int64_t srtt_ = 0, rttvar_ = 0;

  std::uint32_t rcvNext_ = 0;
  std::map<std::uint32_t, std::vector<std::uint8_t>> early_;  // arrived ahead of rcvNext_
  std::deque<std::vector<std::uint8_t>> delivered_;           // in order, not yet taken
  std::size_t takenFront_ = 0;
  std::size_t ready_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pendingAcks_;  // (sn, ts)
  bool tellPending_ = false;
  bool windowWasShut_ = false;

  std::vector<std::uint8_t> dgram_;
};

struct netFaults {
  double loss = 0;
  double duplicate = 0;
  std::uint32_t minDelay = 1;  // ms; the spread reorders datagrams
  std::uint32_t maxDelay = 1;
};

// Datagrams between numbered endpoints.
class lossyNet {
 public:
  explicit lossyNet(std::uint64_t seed) : rng_(seed) {}
  void send(int from, int to, std::span<const std::uint8_t> bytes, std::uint32_t now, const netFaults& f);
  // Hands every datagram due by now to deliver, in arrival order.
  void deliver(std::uint32_t now, const std::function<void(int from, int to, std::span<const std::uint8_t>)>& deliver);
  bool empty() const { return queue_.empty(); }
  std::size_t sent() const { return sent_; }
  std::size_t dropped() const { return dropped_; }

 private:
  struct key {
    std::uint32_t at;
    std::uint64_t seq;
    bool operator<(const key& o) const {
      auto d = static_cast<std::int32_t>(at - o.at);
      return d != 0 ? d < 0 : seq < o.seq;
    }
  };
  std::mt19937_64 rng_;
  std::uint64_t seq_ = 0;
  std::size_t sent_ = 0, dropped_ = 0;
  struct item {
    int from, to;
    std::vector<std::uint8_t> bytes;
  };
  std::map<key, item> queue_;
};

}  // namespace kv::test
