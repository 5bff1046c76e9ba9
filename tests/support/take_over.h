// The Mac's side of a route that takes the connection over (a stream, a
// shell link): the request sent as given, then the PC's answer head read
// byte by byte so nothing of the link after it is eaten.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/net.h"

namespace kv::test {

struct takeOverAnswer {
  std::unique_ptr<netConn> conn;
  std::string head;
  int status = 0;
  std::string refusal;  // a refusal's body without its closing line feeds
};

// headWait bounds the wait for the answer's head.
result<takeOverAnswer> openTakeOver(uint16_t pcPort, const std::string& request, std::chrono::milliseconds headWait);

// Whether the PC closed the connection within timeout: read(left) is called
// until it fails; a failure other than "i/o timeout" is the close.
template <class Read>
bool waitClosedBy(Read read, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto r = read(left);
    if (!r) return r.error().msg != "i/o timeout";
  }
}

}  // namespace kv::test
