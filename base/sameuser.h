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

// The user who owns the client end of that connection: the SID as text on
// Windows ("S-1-5-21-..."), the uid in decimal on Linux; "" when the
// connection or its owner cannot be found.
std::string peerUserId(const std::string& clientIP, uint16_t clientPort, uint16_t serverPort);

// The user a process runs as, in the same form; "" when it cannot be read.
std::string processUserId(uint32_t pid);

// The user of an access token (a HANDLE on Windows), in the same form.
std::string tokenUserId(void* token);

}  // namespace kv
