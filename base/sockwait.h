// Waiting on a native socket with a time-out, and waking such a wait from
// another thread by shutting the socket down.
#pragma once

#include <cstdint>

namespace kv {

using nativeSocket = std::intptr_t;

enum class sockReady { ready, timeout, failed };

// Waits until the socket is readable (or writable) or ms passes.
sockReady waitSocket(nativeSocket s, bool forWrite, int ms);
void shutdownSocket(nativeSocket s);
// Whether bytes the other side sent wait unread in the socket.
bool socketHasData(nativeSocket s);
// The last socket error as a short text.
int lastSocketError();
// Keep-alive probes on a TCP socket: the first after idleSecs of silence,
// then every intervalSecs, the connection failing after `probes` unanswered
// ones (Windows fixes the count itself). False when the system refused.
bool setKeepAlive(nativeSocket s, int idleSecs, int intervalSecs, int probes);

}  // namespace kv
