// What the sharing set-up leaves on the system besides its stored account
// file: the local sharing account and the firewall group.
#pragma once

#include "base/error.h"

namespace kv {

// The local account "tesmora" exists; an error naming the step when the
// system can't tell.
result<bool> sharingAccountExists();
// A firewall rule of the group "Tesmora" exists; errors likewise.
result<bool> sharingFirewallGroupExists();

}  // namespace kv
