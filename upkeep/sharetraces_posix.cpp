// No sharing account or firewall of ours exists on development systems.
#include "upkeep/sharetraces.h"

namespace kv {

bool sharingAccountExists() { return false; }
bool sharingFirewallGroupExists() { return false; }

}  // namespace kv
