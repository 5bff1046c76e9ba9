// Who is on the other end of a loopback connection to the control panel.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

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

// The system's own account in the same form: SYSTEM ("S-1-5-18") on
// Windows, root ("0") elsewhere.
std::string systemUserId();

// The user of an access token (a HANDLE on Windows), in the same form.
std::string tokenUserId(void* token);

// The same answers with the step that failed named. "" is still the plain
// "no such connection"; an Error means the system refused a step. The forms
// above log that Error once and answer "" or false, so a check that cannot
// be made never lets a caller through.
result<std::string> peerUser(const std::string& clientIP, uint16_t clientPort, uint16_t serverPort);
result<std::string> processUser(uint32_t pid);
result<std::string> tokenUser(void* token);

}  // namespace kv
