// A socket read and written by plain non-blocking calls with a deadline, for
// Beast's synchronous reads and writes (private to base/http_*.cpp).
//
// The HTTP server and client do their socket I/O this way rather than with
// overlapped (IOCP) operations: a connection is served by one thread at a
// time (on Linux a kept connection waits in the server's epoll set between
// requests and the next request may go to another worker), so nothing is
// gained by completion queues, and no operation, timer or executor can
// outlive the socket or the io_context it was made on.
#pragma once

#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/sockwait.h"

namespace kv {

class deadlineStream {
 public:
  // The socket must be in non-blocking mode. When stop becomes true a wait
  // ends within a fraction of a second with operation_aborted.
  explicit deadlineStream(tcp::socket& s, const std::atomic<bool>* stop = nullptr) : sock_(s), stop_(stop) {}

  void expiresAfter(std::chrono::milliseconds d) { deadline_ = std::chrono::steady_clock::now() + d; }
  // The next read has nothing to find yet (the other side is still reading
  // our answer): it waits for the socket first instead of trying a read
  // that can only fail, one system call fewer per request on a kept
  // connection.
  void waitBeforeNextRead() { waitFirst_ = true; }
  void expiresAt(std::chrono::steady_clock::time_point t) { deadline_ = t; }

  // What a layer on top (a TLS stream) asks of the stream below it.
  using lowest_layer_type = tcp::socket::lowest_layer_type;
  using executor_type = tcp::socket::executor_type;
  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
  executor_type get_executor() { return sock_.get_executor(); }

  template <class Buffers>
  size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    if (waitFirst_) {
      waitFirst_ = false;
      if (!await(false, ec)) return 0;
    }
    return io(
        false, [&] { return sock_.read_some(b, ec); }, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, boost::system::error_code& ec) {
    return io(
        true, [&] { return sock_.write_some(b, ec); }, ec);
  }
  // The throwing forms the stream concepts also ask for.
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    return orThrow([&](boost::system::error_code& ec) { return read_some(b, ec); });
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    return orThrow([&](boost::system::error_code& ec) { return write_some(b, ec); });
  }

 private:
  template <class Op>
  static size_t orThrow(Op op) {
    boost::system::error_code ec;
    size_t n = op(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class Op>
  size_t io(bool forWrite, Op op, boost::system::error_code& ec) {
    for (;;) {
      size_t n = op();
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!await(forWrite, ec)) return 0;
    }
  }

  // Waits a slice for the socket; false (with ec set) once the deadline has
  // passed, stop was asked for or the wait itself failed.
  bool await(bool forWrite, boost::system::error_code& ec) {
    using namespace std::chrono;
    if (stop_ && *stop_) {
      ec = asio::error::operation_aborted;
      return false;
    }
    auto left = duration_cast<milliseconds>(deadline_ - steady_clock::now()).count();
    if (left <= 0) {
      ec = boost::beast::error::timeout;
      return false;
    }
    int slice = static_cast<int>(std::min<long long>(left, 200));
    if (waitSocket(static_cast<nativeSocket>(sock_.native_handle()), forWrite, slice) == sockReady::failed) {
      ec = boost::system::error_code(lastSocketError(), boost::system::system_category());
      return false;
    }
    return true;
  }

  tcp::socket& sock_;
  const std::atomic<bool>* stop_;
  bool waitFirst_ = false;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(30);
};

// Resolves host (unless it is an address) and connects sock, made on ioc,
// before the deadline (timeout once it passes); the socket is then in
// non-blocking mode, ready for a deadlineStream.
inline boost::system::error_code connectBefore(asio::io_context& ioc, tcp::socket& sock, const std::string& host,
                                               uint16_t port, std::chrono::steady_clock::time_point deadline) {
  boost::system::error_code ec;
  std::vector<tcp::endpoint> eps;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) {
    eps.emplace_back(addr, port);
  } else {
    tcp::resolver res(ioc);
    auto found = res.resolve(host, std::to_string(port), ec);
    if (ec) return ec;
    for (auto& e : found) eps.push_back(e.endpoint());
  }
  // The connect is the one asynchronous step; it and its timer are both
  // finished before run() returns.
  boost::system::error_code result = asio::error::would_block;
  bool timedOut = false;
  asio::steady_timer timer(ioc);
  timer.expires_at(deadline);
  timer.async_wait([&](const boost::system::error_code& e) {
    if (e) return;
    timedOut = true;
    boost::system::error_code ig;
    sock.close(ig);
  });
  asio::async_connect(sock, eps, [&](const boost::system::error_code& e, const tcp::endpoint&) {
    result = e;
    timer.cancel();
  });
  ioc.run();
  if (timedOut) return boost::beast::error::timeout;
  if (result) return result;
  sock.non_blocking(true, ec);
  return ec;
}

}  // namespace kv
