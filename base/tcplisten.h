// A plain TCP listener that hands out netConn connections, for the few
// servers that speak their own line protocol rather than HTTP.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/net.h"

namespace kv {

class tcpListener {
 public:
  // Binds addr:port (port 0 picks a free one). On Windows the port is held
  // exclusively, so no other program can bind it beside us.
  static result<std::unique_ptr<tcpListener>> listen(const std::string& addr, uint16_t port);
  ~tcpListener();

  // The next connection; fails once close() was called, stop was
  // requested or the socket broke.
  result<std::unique_ptr<netConn>> accept(std::stop_token stop = {});
  // Safe from any thread; a waiting accept() returns within 100 ms.
  void close();
  uint16_t port() const;

  struct impl;

 private:
  explicit tcpListener(std::unique_ptr<impl> p);
  std::unique_ptr<impl> p_;
};

}  // namespace kv
