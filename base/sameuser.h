// Who is on the other end of a loopback connection to the control panel.
#pragma once

#include <cstdint>
#include <string>

namespace kv {

// True when the process that owns the client end of the TCP connection
// clientIP:clientPort -> (this machine):serverPort runs as the same user as
// this process. Any failure to find the connection or its owner reads as
// false: the panel trusts nobody it cannot identify.
bool sameUserPeer(const std::string& clientIP, uint16_t clientPort, uint16_t serverPort);

}  // namespace kv
