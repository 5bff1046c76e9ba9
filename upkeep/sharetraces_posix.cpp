// No sharing account or firewall of ours exists on development systems.
#include "upkeep/sharetraces.h"

namespace kv {

result<bool> sharingAccountExists() { return false; }
result<bool> sharingFirewallGroupExists() { return false; }

}  // namespace kv
