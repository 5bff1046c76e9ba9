// Boost.Asio for the few files that need sockets. Keep it out of widely
// included headers: it is heavy and drags in the Windows socket headers.
#pragma once

#include <utility>  // g++ 12 in C++23 mode needs this before Boost

#include <boost/asio.hpp>

namespace kv {
namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;
using udp = boost::asio::ip::udp;
}  // namespace kv
