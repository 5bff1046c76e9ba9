#include "base/sameuser.h"

#include "base/logonce.h"

namespace kv {

std::string peerUserId(const std::string& clientIP, uint16_t clientPort, uint16_t serverPort) {
  auto u = peerUser(clientIP, clientPort, serverPort);
  if (!u) logOnce("peer user", u.error());
  return u.value_or("");
}

std::string processUserId(uint32_t pid) {
  auto u = processUser(pid);
  if (!u) logOnce("process user", u.error());
  return u.value_or("");
}

std::string tokenUserId(void* token) {
  auto u = tokenUser(token);
  if (!u) logOnce("token user", u.error());
  return u.value_or("");
}

}  // namespace kv
