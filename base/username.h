// The account the process runs as.
#pragma once

#include <string>

namespace kv {

// The user running the process without its domain, and as domain\user;
// USERNAME when the account cannot be looked up.
std::string currentUserShort();
std::string currentUserFull();

}  // namespace kv
