#include <unistd.h>

#include "base/env.h"
#include "core/config_sys.h"

namespace kv {

std::string systemHostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::filesystem::path userConfigRoot() {
  std::string xdg = envOr("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  std::string home = envOr("HOME");
  if (home.empty()) return {};
  return std::filesystem::path(home) / ".config";
}

}  // namespace kv
