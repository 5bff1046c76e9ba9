#include "base/configdir.h"
#include "base/env.h"

namespace kv {

std::filesystem::path userConfigRoot() {
  std::string xdg = envOr("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  std::string home = envOr("HOME");
  if (home.empty()) return {};
  return std::filesystem::path(home) / ".config";
}

}  // namespace kv
