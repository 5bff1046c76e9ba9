// The fast link: KCP conversations on the peer port's UDP socket, each one
// joined byte for byte to a fresh TCP connection to our own peer server on
// 127.0.0.1, so every peer route works over it with the same checks.
//
// Layers, bottom up: udpPort (the socket), fastPacketConn (0xDB datagrams to
// KCP, everything else to the beacon handler), fastListener (conversations,
// the address check and one bridge task each), fastConn (frames, keep-alive
// and deadlines over one conversation) and pipeBoth.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/net.h"
#include "base/taskgroup.h"
#include "base/tasks.h"
#include "core/fastframe.h"
#include "core/kcp_server.h"

namespace kv {

struct fastLinkSettings {
  std::uint16_t bridgePort = 0;  // the peer server's port on 127.0.0.1
  std::uint32_t interval = 10;   // KCP update interval, ms
  milliseconds keepAlive{2000};
  milliseconds readDeadline{12000};  // silence (not even a keep-alive) that ends a stream
  milliseconds writeDeadline{10000};
  // After a close, how long the other side may acknowledge nothing at all
  // before the conversation goes; once it acknowledges, the conversation
  // stays while acknowledgements keep coming within writeDeadline.
  milliseconds closeLinger{400};
  milliseconds dialTimeout{3000};
  // Times the stream's keep-alive and its read and write deadlines (the
  // conversation's own timers run on real time).
  Clock& clock;
  // Bounds on the open conversations: in all, from one address, and how
  // many of them only preferred addresses (the paired Mac's) may take;
  // those are held to no per-address bound. Sources can be forged, so a
  // flood from one address must not crowd anyone else out.
  std::size_t maxConversations = 32;
  std::size_t maxPerSource = 4;
  std::size_t reservedConversations = 8;
  // A new conversation waits on the socket's thread, with no task of its
  // own and no local connection, until the headers of its first request
  // are in; one that has none within firstRequestWithin (or sends more
  // than firstRequestBytes without one) is dropped.
  milliseconds firstRequestWithin{3000};
  std::size_t firstRequestBytes = 64 * 1024;
};

// What the fast link needs of the program around it: who may open a
// conversation, which sources are the paired Mac's, and the local leg each
// conversation is joined to.
class fastLinkEnds {
 public:
  virtual ~fastLinkEnds() = default;
  // Whether a conversation from ip may open at all.
  virtual bool allowed(const std::string& ip) = 0;
  // Whether ip is the paired Mac's (held to no per-address bound).
  virtual bool preferred(const std::string& ip) = 0;
  // A fresh connection for one conversation's requests.
  virtual result<std::unique_ptr<netConn>> dial() = 0;
};

// No fast link: no conversation opens, and a dial fails with "the fast
// link is not available on this system".
class fastLinkEndsNotBuilt final : public fastLinkEnds {
 public:
  bool allowed(const std::string&) override { return false; }
  bool preferred(const std::string&) override { return false; }
  result<std::unique_ptr<netConn>> dial() override;
};

// Our own peer server: conversations from the addresses allowedAddress
// takes, each joined to a TCP connection to 127.0.0.1:port made within
// dialTimeout; isMac names the Mac's addresses (unset: none is).
class peerServerEnds final : public fastLinkEnds {
 public:
  peerServerEnds(std::uint16_t port, milliseconds dialTimeout, std::function<bool(const std::string& ip)> isMac = {})
      : port_(port), dialTimeout_(dialTimeout), isMac_(std::move(isMac)) {}
  bool allowed(const std::string& ip) override;
  bool preferred(const std::string& ip) override { return isMac_ && isMac_(ip); }
  result<std::unique_ptr<netConn>> dial() override;

 private:
  std::uint16_t port_;
  milliseconds dialTimeout_;
  std::function<bool(const std::string& ip)> isMac_;
};

// The conversation a connection the fast link opened to our own peer server
// speaks for.
struct fastLinkOrigin {
  std::string ip;            // its datagrams' source address
  std::uint16_t port = 0;    // and port
  std::uint32_t conv = 0;    // its KCP conversation id
  std::uint64_t serial = 0;  // which of this process's bridged conversations it is (never 0)
};
// The conversation behind a connection the fast link opened to our own peer
// server on 127.0.0.1 (by the server's port and the connection's local port),
// for as long as it is open; nothing for every other connection.
std::optional<fastLinkOrigin> fastLinkSource(std::uint16_t serverPort, std::uint16_t localPort);

// ---- Peer keys: a UDP source as the KCP server knows it (address bytes,
// then the port big-endian; short enough to need no allocation).
std::string udpPeerKey(std::string_view ip, std::uint16_t port);  // empty for an unreadable address
struct udpPeer {
  std::string ip;  // dotted IPv4, or IPv6 text
  std::uint16_t port = 0;
};
std::optional<udpPeer> udpPeerOf(std::string_view key);

// Whether the stream bytes (frames) begin with a whole request head: the
// data frames' payloads, joined, hold an empty line.
bool firstRequestComplete(std::span<const std::uint8_t> frames);

// ---- One fast-link stream over one conversation. Reads and writes block;
// the socket's thread wakes them when datagrams or timers change the
// conversation.
class fastConn final : public netConn {
 public:
  // already: stream bytes taken from the conversation before it got here.
  fastConn(std::shared_ptr<kcpSession> session, const fastLinkSettings& s, std::vector<std::uint8_t> already = {});
  // Stops the keep-alive and, when Close has run, waits out its linger.
  ~fastConn() override;
  fastConn(const fastConn&) = delete;
  fastConn& operator=(const fastConn&) = delete;

  // Data bytes of the stream; "EOF" after a close frame, "i/o timeout" after
  // readDeadline without any frame.
  result<size_t> read(void* buf, size_t n) override;
  // Data frames of at most 32768 bytes; the count sent before a failure.
  std::pair<size_t, result<void>> write(std::span<const std::uint8_t> bytes);
  result<void> writeAll(const void* buf, size_t n) override;
  result<void> frame(fastKind kind, std::span<const std::uint8_t> payload);
  // The link keeps its own deadlines.
  void setReadTimeout(milliseconds) override {}
  void setWriteTimeout(milliseconds) override {}
  // Only the first call acts: later writes fail at once, the close frame
  // goes out, and the conversation is closed once the other side has
  // acknowledged everything, or when it stops acknowledging (see
  // closeLinger).
  void close() override;
  std::string remoteAddr() const override;
  std::string localAddr() const override { return {}; }

 private:
  struct waitState {
    std::mutex mu;
    std::condition_variable_any cv;
  };
  result<void> put(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload);
  void keepAliveLoop(std::stop_token stop);

  std::shared_ptr<kcpSession> session_;
  fastLinkSettings set_;
  std::shared_ptr<waitState> wait_;
  fastFrameWriter writer_;
  std::atomic<bool> closing_{false};

  // Waits (until readBy_) for buffered bytes when none are left.
  result<void> fill();

  std::mutex readMu_;               // one reader at a time; guards the read state below
  std::vector<std::uint8_t> rbuf_;  // what the conversation gave us, read from rpos_
  std::size_t rpos_ = 0, rlen_ = 0;
  std::size_t left_ = 0;  // data bytes still to come in the current frame
  bool ended_ = false;    // a close frame arrived
  steadyTime readBy_{};

  std::thread closer_;
  std::jthread keepAlive_;
};

std::unique_ptr<fastConn> newFastConn(std::shared_ptr<kcpSession> session, const fastLinkSettings& s,
                                      std::vector<std::uint8_t> already = {});

// Copies a to b and b to a on two tasks until one of the copies ends, then
// runs afterFirst (unset: closes b, then a) so the other copy ends too, and
// returns once both have.
void pipeBoth(netConn& a, netConn& b, const std::function<void()>& afterFirst = {});

// ---- The KCP listener: new conversations from allowed addresses get the
// fast-link settings and a bridge task to a dial of ends; others are closed
// at once.
class fastListener {
 public:
  // sendMany (optional): a conversation's datagrams of one step in one call.
  // ends outlives the listener.
  fastListener(kcpServer::Send send, fastLinkSettings s, fastLinkEnds& ends, kcpServer::SendMany sendMany = {});
  // Closes every conversation and waits for the bridge tasks.
  ~fastListener();
  fastListener(const fastListener&) = delete;
  fastListener& operator=(const fastListener&) = delete;

  // One KCP packet from peer (see kcpServer); both return the ms within
  // which update should run next.
  std::uint32_t input(const std::string& peer, std::span<const std::uint8_t> packet);
  std::uint32_t update();
  std::size_t conversations() const { return server_.sessionCount(); }
  std::size_t bridgesRunning() const { return bridges_.running(); }
  // Conversations counted against the bounds (waiting or bridged).
  std::size_t admitted() const;

 private:
  struct waiting {
    std::shared_ptr<kcpSession> s;
    std::string ip;
    std::vector<std::uint8_t> got;
    steadyTime until;
  };
  bool roomFor(const std::string& peer) const;
  bool accept(const std::shared_ptr<kcpSession>& s);
  void bridge(const std::shared_ptr<kcpSession>& s, std::vector<std::uint8_t> already, const std::string& ip);
  // Hands waiting conversations whose first request is in to a bridge and
  // drops those out of time (the socket's thread).
  void admitWaiting();
  void release(const std::string& ip);

  fastLinkSettings set_;
  fastLinkEnds& ends_;
  mutable std::mutex countMu_;
  std::map<std::string, std::size_t> perSource_;  // admitted conversations by address
  std::size_t admitted_ = 0;
  std::vector<waiting> waiting_;  // the socket's thread only
  taskGroup bridges_;             // declared before server_ so it is waited for after closeAll
  kcpServer server_;
};

// ---- The peer port's UDP socket (IPv4 only, non-blocking).
class udpPort {
 public:
  // Binds ip:port; port 0 picks a free one.
  static result<std::unique_ptr<udpPort>> open(const std::string& ip, std::uint16_t port);
  ~udpPort();
  udpPort(const udpPort&) = delete;
  udpPort& operator=(const udpPort&) = delete;

  std::uint16_t port() const;
  // Best effort: the system may cap them.
  void setBuffers(int receive, int send);
  // Waits up to wait for one datagram and copies it into buf (a longer one
  // is dropped). Nothing when the wait passes.
  result<std::optional<std::size_t>> receive(std::span<std::uint8_t> buf, std::string& fromKey, milliseconds wait);
  // Sends head then body as one datagram. Safe from any thread.
  result<void> send(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body, const std::string& toKey);

  // A run of datagrams: where each goes, and what came.
  struct datagramIn {
    std::span<std::uint8_t> buf;
    std::size_t size = 0;
    std::string fromKey;
  };
  // Waits up to wait for a datagram, then takes every one waiting, up to
  // in.size() (longer ones than their buffer are dropped): how many, 0 when
  // the wait passes. One reader at a time.
  result<std::size_t> receiveMany(std::span<datagramIn> in, milliseconds wait);
  // Sends head then each body as a datagram of its own, in as few system
  // calls as the system allows. Safe from any thread.
  result<void> sendMany(std::span<const std::uint8_t> head, std::span<const std::span<const std::uint8_t>> bodies,
                        const std::string& toKey);

  struct impl;

 private:
  explicit udpPort(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

// Switches off the reset report that an ICMP port-unreachable for one
// peer's datagram would otherwise raise on the shared socket (Windows).
void udpNoConnReset(std::intptr_t nativeSocket);

// ---- The socket as KCP sees it: marked datagrams carry KCP packets,
// anything else is handed to the beacon handler on the reading task.
class fastPacketConn {
 public:
  using beaconHandler = std::function<void(std::span<const std::uint8_t> datagram, const std::string& sourceIP)>;
  fastPacketConn(udpPort& sock, beaconHandler onBeacon);

  // The next KCP packet (cut to buf) and its source key; nothing when wait
  // passes first. A socket error ends the listener.
  result<std::optional<std::size_t>> readFrom(std::span<std::uint8_t> buf, std::string& from, milliseconds wait);
  // The packet behind the marker; returns the packet's own length. Takes no lock.
  result<std::size_t> writeTo(std::span<const std::uint8_t> packet, const std::string& to);
  // Each packet behind the marker, together. Takes no lock.
  result<void> writeMany(std::span<const std::span<const std::uint8_t>> packets, const std::string& to);

  // The KCP packets of the datagrams waiting, taken together after up to
  // wait for the first (none when it passes); beacons go to the handler on
  // the way. They stay valid until the next read.
  struct packet {
    std::span<const std::uint8_t> bytes;
    const std::string* from = nullptr;
  };
  result<std::span<const packet>> readBatch(milliseconds wait);
  std::uint16_t port() const { return sock_.port(); }

 private:
  void toBeacon(std::span<const std::uint8_t> d, const std::string& from);

  udpPort& sock_;
  beaconHandler onBeacon_;
  std::mutex mu_;
  std::array<std::uint8_t, 2048> buf_{};
  std::vector<std::uint8_t> batchBuf_;
  std::vector<udpPort::datagramIn> batchIn_;
  std::vector<packet> batchOut_;
};

// The KCP listener and its accept loop on the socket, driving the
// conversations' timers, until reading the socket fails (that error) or
// stop is asked (success).
result<void> serveFast(fastPacketConn& pc, const fastLinkSettings& s, fastLinkEnds& ends, std::stop_token stop);

}  // namespace kv
