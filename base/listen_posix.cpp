#include "base/listen_sys.h"

namespace kv {

void reuseListenAddress(tcp::acceptor& acc, boost::system::error_code& ec) {
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
}

}  // namespace kv
