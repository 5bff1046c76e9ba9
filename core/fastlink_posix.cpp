#include "core/fastlink.h"

namespace kv {

// Unconnected UDP sockets here never report other peers' ICMP errors.
void udpNoConnReset(std::intptr_t) {}

}  // namespace kv
