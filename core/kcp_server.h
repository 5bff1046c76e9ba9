// The server side of KCP on one shared datagram socket: conversations keyed
// by (source address, conversation id), each one a thread-safe session over
// a kcpBlock. Sockets and addresses stay outside: a peer is an opaque key
// (whatever the socket layer can turn back into an address), datagrams go
// out through a callback and time comes from a millisecond clock.
//
// Threads: one thread calls input and update (the socket's reader and its
// timer); any thread may use a session.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/kcp.h"

namespace kv {

// Fast-link datagrams start with this byte; everything else on the port is a beacon.
inline constexpr std::uint8_t fastMark = 0xDB;

// The KCP packet inside a fast-link datagram (at least 2 bytes, marker
// first), or nothing when the datagram belongs to the beacon handler.
std::optional<std::span<const std::uint8_t>> fastPacket(std::span<const std::uint8_t> datagram);

// The fast link's settings: low delay, no congestion control, big windows.
// (Stream mode is how kcpBlock always runs; writes flush at once and
// acknowledgements wait for the next tick, which is how kcpSession runs.)
void tuneFast(kcpBlock& kcp, std::uint32_t interval);

class kcpServer;

class kcpSession {
 public:
  using msClock = std::function<std::uint32_t()>;
  using Send = std::function<void(const std::string& peer, std::span<const std::uint8_t> packet)>;
  using SendMany = std::function<void(const std::string& peer, std::span<const std::span<const std::uint8_t>> packets)>;

  // With sendMany, the datagrams one step makes (a write, a datagram in, a
  // tick) go out in one call; otherwise each through send.
  kcpSession(std::string peer, std::uint32_t conv, msClock clock, Send send, SendMany sendMany = {});
  kcpSession(const kcpSession&) = delete;
  kcpSession& operator=(const kcpSession&) = delete;

  const std::string& peer() const { return peer_; }
  std::uint32_t conv() const { return conv_; }

  // Runs f on the control block under the session's lock (settings).
  void tune(const std::function<void(kcpBlock&)>& f);

  // Queues what the send window has room for and sends it at once; returns
  // the count taken (0 when the window is full or the session is broken).
  std::size_t write(std::span<const std::uint8_t> bytes);
  // The same for first and then then, as if they were one buffer.
  std::size_t write(std::span<const std::uint8_t> first, std::span<const std::uint8_t> then);
  // Received bytes in order; 0 when none are waiting.
  std::size_t read(std::span<std::uint8_t> out);

  bool readable() const;  // bytes are waiting
  bool writable() const;  // the send window has room
  // Closed here, or the peer stopped acknowledging (reads and writes are over).
  bool broken() const;
  bool closed() const;
  // Everything written has been acknowledged.
  bool delivered() const;
  // Segments written and not yet acknowledged.
  std::size_t unacknowledged() const;
  // Pending data is dropped; the server forgets the conversation.
  void close();

  // Called (outside the lock, on the socket's thread) after a datagram or a
  // timer may have changed readable, writable or broken.
  void setWake(std::function<void()> wake);

 private:
  friend class kcpServer;
  void start(std::uint32_t now);
  std::uint32_t feed(std::span<const std::uint8_t> packet, std::uint32_t now);  // ms until the next tick is due
  std::uint32_t tick(std::uint32_t now);  // ms until the next tick is due
  void wake();
  void ship();  // mu_ held: sends what the step made

  const std::string peer_;
  const std::uint32_t conv_;
  msClock clock_;
  mutable std::mutex mu_;
  kcpBlock kcp_;
  bool closed_ = false;
  std::function<void()> wake_;
  SendMany sendMany_;
  // The step's datagrams, back to back, and where each ends (mu_ held).
  std::vector<std::uint8_t> outBytes_;
  std::vector<std::size_t> outEnds_;
  std::vector<std::span<const std::uint8_t>> outSpans_;
};

struct kcpServerOptions {
  // How long, and how many, closed conversations are remembered so that
  // their late datagrams are dropped instead of opening them again.
  std::uint32_t tombstoneMs = 60000;
  std::size_t maxTombstones = 4096;
  // Whether a new conversation from peer fits now; when it does not, its
  // opening datagram is dropped and nothing is remembered, so the peer's
  // resend may open it once there is room. Unset: always.
  std::function<bool(const std::string& peer)> roomFor{};
  // Set: each session's datagrams of one step go out in one call.
  kcpSession::SendMany sendMany{};
};

class kcpServer {
 public:
  using msClock = kcpSession::msClock;
  using Send = kcpSession::Send;
  using SendMany = kcpSession::SendMany;
  // Sees each new conversation before any of its data: tune it and take it
  // (true), or refuse it (false: it is closed at once and remembered).
  using Accept = std::function<bool(const std::shared_ptr<kcpSession>&)>;

  kcpServer(msClock clock, Send send, Accept accept, kcpServerOptions options = {});

  // One KCP packet (without the marker) from peer. Packets of unknown
  // conversations open one only when they carry a push with sn 0. Returns
  // the ms within which update should run (a new session needs its timer).
  std::uint32_t input(const std::string& peer, std::span<const std::uint8_t> packet);
  // The same at now, read once by a caller that hands in a run of packets.
  std::uint32_t input(const std::string& peer, std::span<const std::uint8_t> packet, std::uint32_t now);
  // Runs every session's timers; returns the ms until it wants to run again.
  std::uint32_t update();
  std::uint32_t update(std::uint32_t now);

  std::size_t sessionCount() const;
  // Closes every session (the listener is going away).
  void closeAll();

 private:
  using key = std::pair<std::string, std::uint32_t>;
  void bury(const key& k, std::uint32_t now);  // mu_ held
  void expire(std::uint32_t now);              // mu_ held

  msClock clock_;
  Send send_;
  Accept accept_;
  kcpServerOptions options_;
  mutable std::mutex mu_;
  std::map<key, std::shared_ptr<kcpSession>> sessions_;
  std::map<key, std::uint32_t> tombstones_;  // key -> when buried
  std::deque<std::pair<key, std::uint32_t>> tombstoneOrder_;
};

}  // namespace kv
