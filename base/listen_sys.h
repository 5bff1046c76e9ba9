// The listening socket's options that differ by system, one file per platform.
#pragma once

#include "base/asio.h"

namespace kv {

// Lets a listener bind its port again while old connections to it linger
// (SO_REUSEADDR on Linux). Windows gets nothing: there the same option lets
// another socket take a port that is in use.
void reuseListenAddress(tcp::acceptor& acc, boost::system::error_code& ec);

// Keeps every other socket off the port while we listen (SO_EXCLUSIVEADDRUSE
// on Windows; Linux never lets a second socket bind a port in use without
// options of its own).
void exclusiveListenAddress(tcp::acceptor& acc, boost::system::error_code& ec);

}  // namespace kv
