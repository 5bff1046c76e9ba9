#include "base/tcplisten.h"

#include <atomic>

#include "base/listen_sys.h"
#include "base/socketconn.h"
#include "base/sockwait.h"

namespace kv {

struct tcpListener::impl {
  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>();
  tcp::acceptor acc{*ioc};
  std::atomic<bool> closed{false};
  uint16_t port = 0;
};

tcpListener::tcpListener(std::unique_ptr<impl> p) : p_(std::move(p)) {}

tcpListener::~tcpListener() {
  boost::system::error_code ig;
  p_->acc.close(ig);
}

result<std::unique_ptr<tcpListener>> tcpListener::listen(const std::string& addr, uint16_t port) {
  auto p = std::make_unique<impl>();
  boost::system::error_code ec;
  auto a = asio::ip::make_address(addr, ec);
  if (ec) return fail("listen: bad address " + addr);
  tcp::endpoint ep(a, port);
  std::string where = "listen tcp " + joinHostPort(addr, port) + ": ";
  p->acc.open(ep.protocol(), ec);
  if (ec) return fail(where + ec.message());
  exclusiveListenAddress(p->acc, ec);
  if (!ec) p->acc.bind(ep, ec);
  if (!ec) p->acc.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) p->acc.non_blocking(true, ec);
  if (ec) return fail(where + ec.message());
  auto local = p->acc.local_endpoint(ec);
  p->port = ec ? 0 : local.port();
  return std::unique_ptr<tcpListener>(new tcpListener(std::move(p)));
}

result<std::unique_ptr<netConn>> tcpListener::accept(std::stop_token stop) {
  auto s = static_cast<nativeSocket>(p_->acc.native_handle());
  while (!p_->closed && !stop.stop_requested()) {
    auto ready = waitSocket(s, false, 100);
    if (ready == sockReady::timeout) continue;
    if (ready == sockReady::failed) return fail("accept: the listener failed");
    if (p_->closed) break;
    boost::system::error_code ec;
    tcp::socket sock(*p_->ioc);
    p_->acc.accept(sock, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted)
      continue;
    if (ec) return fail("accept: " + ec.message());
    return std::unique_ptr<netConn>(std::make_unique<socketConn>(p_->ioc, std::move(sock)));
  }
  return fail("accept: listener closed");
}

void tcpListener::close() { p_->closed = true; }

uint16_t tcpListener::port() const { return p_->port; }

}  // namespace kv
