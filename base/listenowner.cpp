#include "base/listenowner.h"

#include "base/listenowner_sys.h"

namespace kv {

bool listenerIsProgram(uint16_t port, const std::filesystem::path& exe) {
  auto pids = tcpListenerPids(port);
  if (pids.empty()) return false;
  for (uint32_t pid : pids) {
    if (!sameProgramPath(processImagePath(pid), exe.string())) return false;
  }
  return true;
}

}  // namespace kv
