// What the sharing set-up leaves on the system besides its stored account
// file: the local sharing account and the firewall group.
#pragma once

namespace kv {

// The local account "tesmora" exists.
bool sharingAccountExists();
// A firewall rule of the group "Tesmora" exists.
bool sharingFirewallGroupExists();

}  // namespace kv
