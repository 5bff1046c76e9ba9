#include "base/listen_sys.h"

#include <winsock2.h>

namespace kv {

void reuseListenAddress(tcp::acceptor&, boost::system::error_code&) {}

void exclusiveListenAddress(tcp::acceptor& acc, boost::system::error_code& ec) {
  BOOL on = TRUE;
  if (::setsockopt(acc.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
    ec = boost::system::error_code(::WSAGetLastError(), boost::asio::error::get_system_category());
}

}  // namespace kv
