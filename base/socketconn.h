// netConn over a TCP socket (private to base/: it exposes Asio).
#pragma once

#include <atomic>

#include "base/asio.h"
#include "base/net.h"

namespace kv {

class socketConn final : public netConn {
 public:
  // Takes the socket and the io_context it belongs to; `pending` are bytes
  // already read from it that the reader must see first.
  socketConn(std::shared_ptr<asio::io_context> ioc, tcp::socket sock, std::string pending = {});
  ~socketConn() override;

  result<size_t> read(void* buf, size_t n) override;
  result<void> writeAll(const void* buf, size_t n) override;
  void setReadTimeout(std::chrono::milliseconds d) override { rto_ = d.count(); }
  void setWriteTimeout(std::chrono::milliseconds d) override { wto_ = d.count(); }
  void close() override;
  std::string remoteAddr() const override { return remote_; }
  std::string localAddr() const override { return local_; }
  bool tune(const tcpTuning& t) override;
  std::optional<tcpCounters> counters() override;
  std::optional<uintptr_t> rawSocket() override { return static_cast<uintptr_t>(sock_.native_handle()); }

 private:
  std::shared_ptr<asio::io_context> ioc_;
  tcp::socket sock_;
  std::string pending_;
  size_t pendingOff_ = 0;
  std::atomic<long long> rto_{0}, wto_{0};
  std::atomic<bool> closed_{false};
  std::string remote_, local_;
};

std::string endpointText(const tcp::endpoint& ep);

}  // namespace kv
