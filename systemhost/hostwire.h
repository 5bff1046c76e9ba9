// The pieces of the host's line protocol both ends share: a buffered reader
// over a connection, field splitting and strict decimal numbers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net.h"

namespace kv {

// The host's TCP port on 127.0.0.1.
inline constexpr uint16_t hostPort = 47803;
// The version the host puts last in its replies to "desktop", "input" and
// "video".
inline constexpr const char* hostProtocolVersion = "9";

// A connection that hands each call on to the one it holds (P: a unique or
// shared pointer); the wrappers below change only what they must.
template <class P>
class forwardingConn : public netConn {
 public:
  explicit forwardingConn(P c) : c_(std::move(c)) {}
  result<size_t> read(void* buf, size_t n) override { return c_->read(buf, n); }
  using netConn::writeAll;
  result<void> writeAll(const void* buf, size_t n) override { return c_->writeAll(buf, n); }
  void setReadTimeout(std::chrono::milliseconds d) override { c_->setReadTimeout(d); }
  void setWriteTimeout(std::chrono::milliseconds d) override { c_->setWriteTimeout(d); }
  void close() override { c_->close(); }
  std::string remoteAddr() const override { return c_->remoteAddr(); }
  std::string localAddr() const override { return c_->localAddr(); }
  bool tune(const tcpTuning& t) override { return c_->tune(t); }

 protected:
  P c_;
};

// A connection with a read buffer in front of it; reads see the buffered
// bytes first.
class bufferedConn final : public forwardingConn<std::unique_ptr<netConn>> {
 public:
  using forwardingConn::forwardingConn;
  netConn& conn() { return *c_; }
  // One line without its LF. Fails on a read failure, and with "line too
  // long" once max bytes came without a line end.
  result<std::string> readLine(size_t max);
  result<size_t> read(void* buf, size_t n) override;
  result<void> readFull(void* buf, size_t n);
  // The bytes read past the last line, handed over with the connection.
  std::string takeBuffered();
  std::unique_ptr<netConn> release() { return std::move(c_); }

 private:
  std::string buf_;
};

// Fields split at runs of white space.
std::vector<std::string_view> splitFields(std::string_view line);
// A decimal signed 64-bit integer, an optional sign and digits only.
std::optional<int64_t> parseInt64(std::string_view s);
// A decimal unsigned 32-bit integer, digits only.
std::optional<uint32_t> parseUint32(std::string_view s);

// The proof a host gives that it holds the token, for a client's challenge.
std::string hostProof(std::string_view token, std::string_view challenge);

}  // namespace kv
