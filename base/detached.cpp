#include "base/detached.h"

#include "base/process.h"

namespace kv {

std::string detachedCommandLine(const detachedSpec& spec) {
  if (!spec.rawArgs) return buildCommandLine(spec.exe, spec.args);
  std::string line = "\"" + spec.exe + "\"";
  if (!spec.rawArgs->empty()) line += " " + *spec.rawArgs;
  return line;
}

}  // namespace kv
