// Environment variables as UTF-8 text on both systems.
#pragma once

#include <optional>
#include <string>

namespace kv {

// The variable's value, or nothing when it is unset.
std::optional<std::string> getEnv(const char* name);
// The value, or "" when unset.
std::string envOr(const char* name);
void setEnv(const char* name, const std::string& value);
void unsetEnv(const char* name);

// The user's home folder (USERPROFILE on Windows, HOME elsewhere); "" when unset.
std::string userHomeFolder();

}  // namespace kv
