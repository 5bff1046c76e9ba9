#include "base/listen_sys.h"

namespace kv {

void reuseListenAddress(tcp::acceptor& acc, boost::system::error_code& ec) {
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
}

}  // namespace kv

namespace kv {

// A Linux socket can never bind a port another one listens on; the address
// is still reused while old connections linger.
void exclusiveListenAddress(tcp::acceptor& acc, boost::system::error_code& ec) { reuseListenAddress(acc, ec); }

}  // namespace kv
