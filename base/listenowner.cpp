#include "base/listenowner.h"

#include "base/listenowner_sys.h"
#include "base/logonce.h"

namespace kv {

std::vector<uint32_t> tcpListenerPids(uint16_t port) {
  auto pids = tcpListeners(port);
  if (!pids) logOnce("listeners", pids.error());
  return pids.value_or(std::vector<uint32_t>{});
}

std::string processImagePath(uint32_t pid) {
  auto path = processImage(pid);
  if (!path) logOnce("process image", path.error());
  return path.value_or("");
}

bool listenerIsProgram(uint16_t port, const std::filesystem::path& exe) {
  auto pids = tcpListenerPids(port);
  if (pids.empty()) return false;
  for (uint32_t pid : pids) {
    if (!sameProgramPath(processImagePath(pid), exe.string())) return false;
  }
  return true;
}

}  // namespace kv
