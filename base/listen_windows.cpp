#include "base/listen_sys.h"

namespace kv {

void reuseListenAddress(tcp::acceptor&, boost::system::error_code&) {}

}  // namespace kv
