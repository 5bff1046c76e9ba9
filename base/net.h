// Byte-stream connections that do not expose the socket library: a taken-over
// HTTP connection, an outgoing TCP connection, a fast-link stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kv {

// TCP options of a long-lived connection.
struct tcpTuning {
  bool noDelay = true;
  int sendBuffer = 0;  // bytes; 0 keeps the system's
  // Keep-alive probes, so a peer that vanished without a word is noticed;
  // an idle time of 0 sends none.
  std::chrono::seconds keepAliveIdle{0};
  std::chrono::seconds keepAliveInterval{0};
  int keepAliveProbes = 0;
};

// A TCP connection's transport counters as the system reports them.
struct tcpCounters {
  uint32_t rttUs = 0;         // smoothed round-trip time
  uint32_t bytesRetrans = 0;  // bytes sent again
  uint64_t bytesOut = 0;      // bytes sent
};

class netConn {
 public:
  virtual ~netConn() = default;
  // Reads at least one byte; fails with "EOF" at the end of the stream and
  // with "i/o timeout" when the read time-out passes.
  virtual result<size_t> read(void* buf, size_t n) = 0;
  virtual result<void> writeAll(const void* buf, size_t n) = 0;
  result<void> writeAll(std::string_view s) { return writeAll(s.data(), s.size()); }
  // Zero means no time-out.
  virtual void setReadTimeout(std::chrono::milliseconds) = 0;
  virtual void setWriteTimeout(std::chrono::milliseconds) = 0;
  // Safe from any thread; pending and later reads and writes fail.
  virtual void close() = 0;
  virtual std::string remoteAddr() const = 0;  // "ip:port", IPv6 in brackets
  virtual std::string localAddr() const = 0;
  // Applies the options; false when this is no TCP connection or the
  // system refused one of them.
  virtual bool tune(const tcpTuning&) { return false; }
  // The system's counters of this TCP connection; nothing for other
  // connections or where the system keeps none.
  virtual std::optional<tcpCounters> counters() { return std::nullopt; }
  // The system's socket handle of a TCP connection, for system interfaces
  // that take one (traffic marking); nothing for other connections.
  virtual std::optional<uintptr_t> rawSocket() { return std::nullopt; }
};

// Reads exactly n bytes.
result<void> readFull(netConn& c, void* buf, size_t n);

// Opens a TCP connection within the time-out.
result<std::unique_ptr<netConn>> dialTCP(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);

// host ":" port with an IPv6 host in brackets.
std::string joinHostPort(std::string_view host, uint16_t port);
// Splits "host:port" / "[v6]:port"; the port must be 1..65535.
result<std::pair<std::string, uint16_t>> splitHostPort(std::string_view hp);

// IPv4 address helpers (host byte order).
std::optional<uint32_t> parseIPv4(std::string_view s);
std::string formatIPv4(uint32_t a);
// "::ffff:1.2.3.4" becomes "1.2.3.4"; others unchanged.
std::string unmapIPv4(std::string_view ip);
// Whether a is in 10/8, 172.16/12 or 192.168/16.
bool privateIPv4(uint32_t a);
// The directed broadcast address of a's subnet of prefix bits; nothing for
// a prefix outside 0..32.
std::optional<uint32_t> subnetBroadcast(uint32_t a, int prefix);

}  // namespace kv
