// What the system counts for a TCP connection.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/sockwait.h"

namespace kv {

// The round-trip time and byte counts the system keeps for a TCP socket;
// an error naming the refused step where it has none.
result<void> readTCPCounters(nativeSocket s, uint32_t& rttUs, uint32_t& bytesRetrans, uint64_t& bytesOut);

}  // namespace kv
