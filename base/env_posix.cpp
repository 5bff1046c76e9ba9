#include <cstdlib>

#include "base/env.h"

namespace kv {

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string envOr(const char* name) { return getEnv(name).value_or(""); }

void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void unsetEnv(const char* name) { ::unsetenv(name); }

std::string userHomeFolder() { return envOr("HOME"); }

}  // namespace kv
