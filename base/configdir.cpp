#include "base/configdir.h"

#include "base/env.h"

namespace kv {

std::filesystem::path configDir() {
  if (auto home = getEnv("TESMORA_HOME"); home && !home->empty()) return std::filesystem::u8path(*home);
  std::filesystem::path root = userConfigRoot();
  if (root.empty()) return "Tesmora";
  return root / "Tesmora";
}

}  // namespace kv
