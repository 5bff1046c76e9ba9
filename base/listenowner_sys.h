// How two executable paths compare, which differs by system.
#pragma once

#include <string>

namespace kv {

bool sameProgramPath(const std::string& a, const std::string& b);

}  // namespace kv
