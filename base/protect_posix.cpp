// Linux stand-in for the per-user data-protection interface: AES-256-GCM
// under a random 32-byte key kept in a 0600 file beside the settings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/configdir.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/protect.h"

namespace kv {

namespace {

// The key lives with the settings so a test folder never touches the
// user's real one.
std::filesystem::path keyPath() { return configDir() / "protect.key"; }

result<std::string> userKey() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto path = keyPath();
  if (auto k = readFile(path, 64); k && k->size() == 32) return *k;
  (void)makePrivateDir(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
  // A fresh key goes in under a private temporary name and is linked into
  // place, so two processes starting at once agree on one key.
  std::filesystem::path tmp = path;
  tmp += "." + randHex(6);
  std::string key = randomBytes(32);
  if (auto w = writeFilePrivate(tmp, key); !w) return std::unexpected(w.error());
  int r = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (r < 0 && err != EEXIST) return fail("protect key: " + std::string(std::strerror(err)));
  auto k = readFile(path, 64);
  if (!k) return std::unexpected(k.error());
  if (k->size() != 32) return fail("protect key: damaged key file");
  return *k;
}

}  // namespace

result<std::string> protectBytes(std::string_view plain) {
  auto key = userKey();
  if (!key) return std::unexpected(key.error());
  return aesGcmSealRaw(*key, plain);
}

result<std::string> unprotectBytes(std::string_view sealed) {
  auto key = userKey();
  if (!key) return std::unexpected(key.error());
  auto plain = aesGcmOpenRaw(*key, sealed);
  if (!plain) return fail("unprotect: the data is not protected for this user");
  return *plain;
}

}  // namespace kv
