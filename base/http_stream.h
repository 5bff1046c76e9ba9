// A socket read and written by plain non-blocking calls with a deadline, for
// Beast's synchronous reads and writes (private to base/http_*.cpp).
//
// The HTTP server and client do their socket I/O this way rather than with
// overlapped (IOCP) operations: each connection is one thread's own, so
// nothing is gained by completion queues, and no operation, timer or
// executor can outlive the socket or the io_context it was made on.
#pragma once

#include <boost/beast/core/error.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/asio.h"
#include "base/sockwait.h"

namespace kv {

class deadlineStream {
 public:
  // The socket must be in non-blocking mode. When stop becomes true a wait
  // ends within a fraction of a second with operation_aborted.
  explicit deadlineStream(tcp::socket& s, const std::atomic<bool>* stop = nullptr) : sock_(s), stop_(stop) {}

  void expiresAfter(std::chrono::milliseconds d) { deadline_ = std::chrono::steady_clock::now() + d; }

  template <class Buffers>
  size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    return io(false, [&] { return sock_.read_some(b, ec); }, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    boost::system::error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, boost::system::error_code& ec) {
    return io(true, [&] { return sock_.write_some(b, ec); }, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    boost::system::error_code ec;
    size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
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
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(30);
};

}  // namespace kv
