#include "core/secrets.h"

#include "base/configdir.h"
#include "base/protect.h"

namespace kv {

std::filesystem::path secretPath() { return configDir() / "secret.bin"; }
std::filesystem::path shareCredPath() { return configDir() / "share-cred.bin"; }

result<void> saveSecret(const std::string& value) { return saveProtected(secretPath(), value); }

std::string loadSecret() {
  auto v = loadProtected(secretPath());
  return v ? *v : std::string();
}

result<void> saveShareCred(const std::string& user, const std::string& pass) {
  if (user.empty()) return saveProtected(shareCredPath(), "");
  return saveProtected(shareCredPath(), user + "\n" + pass);
}

std::pair<std::string, std::string> loadShareCred() {
  auto v = loadProtected(shareCredPath());
  if (!v) return {};
  auto nl = v->find('\n');
  if (nl == std::string::npos) return {*v, ""};
  return {v->substr(0, nl), v->substr(nl + 1)};
}

}  // namespace kv
