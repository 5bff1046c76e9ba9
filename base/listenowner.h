// Who listens on a loopback TCP port: the owning processes of the listening
// sockets and the executables they run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace kv {

// The ids of the processes that hold a listening TCP socket on port (either
// address family); empty when there is none or the table cannot be read.
std::vector<uint32_t> tcpListenerPids(uint16_t port);

// The ids of the processes that hold the listening socket a connection to
// 127.0.0.1:port reaches; empty when there is none. Where the system cannot
// name that one socket cheaply (Windows, or Linux without socket
// diagnostics) these are all of tcpListenerPids, which holds it too.
std::vector<uint32_t> loopbackListenerPids(uint16_t port);

// The full path of a process's executable, or "" when it cannot be read.
std::string processImagePath(uint32_t pid);

// The same two with the step that failed named: an empty list or "" is
// still the plain "none"; an Error means the system refused a step. The
// plain forms log it once and answer "none", so a check that cannot be
// made never passes.
result<std::vector<uint32_t>> tcpListeners(uint16_t port);
result<std::string> processImage(uint32_t pid);

// Whether every listener on the port runs exe (compared without regard to
// case on Windows), and there is at least one.
bool listenerIsProgram(uint16_t port, const std::filesystem::path& exe);

}  // namespace kv
