#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/username.h"

namespace kv {
namespace {

std::string userName() {
  if (auto* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
  const char* env = std::getenv("USERNAME");
  return env ? env : "";
}

}  // namespace

std::string currentUserShort() { return userName(); }
std::string currentUserFull() { return userName(); }

}  // namespace kv
