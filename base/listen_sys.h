// The listening socket's options that differ by system, one file per platform.
#pragma once

#include "base/asio.h"

namespace kv {

// Lets a listener bind its port again while old connections to it linger
// (SO_REUSEADDR on Linux). Windows gets nothing: there the same option lets
// another socket take a port that is in use.
void reuseListenAddress(tcp::acceptor& acc, boost::system::error_code& ec);

}  // namespace kv
