// Linux stand-in for the per-user data-protection interface: AES-256-GCM
// under a random 32-byte key kept in a 0600 file beside the settings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "base/configdir.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/protect.h"

namespace kv {

namespace {

// The key lives with the settings so a test folder never touches the
// user's real one.
std::filesystem::path keyPath() { return configDir() / "protect.key"; }

// The key files this process replaced: what was sealed under the old ones
// was said lost once, and is not reported again file by file.
std::mutex renewedMu;
std::set<std::filesystem::path> renewedKeys;

result<std::string> userKey() {
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto path = keyPath();
  auto k = readFile(path, 64);
  if (k && k->size() == 32) return *k;
  // Only a key that reads but is not one is damaged; a read that fails
  // otherwise may work next time and must not cost the secrets.
  bool damaged = k || k.error().msg.find("larger than") != std::string::npos;
  std::error_code ec;
  if (!damaged && std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::unexpected(k.error());
  if (damaged) {
    // A damaged key opens nothing sealed under it and would refuse every
    // later save: keep it aside, say once what is lost, start a new one.
    keepDamagedCopy(path, k ? "not a key" : k.error().msg);
    std::string key = randomBytes(32);
    if (auto w = writeFileAtomic(path, key); !w) return std::unexpected(w.error());
    bool first;
    {
      std::lock_guard lk(renewedMu);
      first = renewedKeys.insert(path).second;
    }
    if (first)
      logf("protect key: the key file was damaged and has been replaced; the saved passwords sealed under it are lost");
    k = readFile(path, 64);
    if (!k) return std::unexpected(k.error());
    if (k->size() != 32) return fail("protect key: damaged key file");
    return *k;
  }
  (void)makePrivateDir(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
  // A fresh key goes in under a private temporary name and is linked into
  // place, so two processes starting at once agree on one key.
  std::filesystem::path tmp = path;
  tmp += "." + randHex(6);
  std::string key = randomBytes(32);
  if (auto w = writeFileAtomic(tmp, key); !w) return std::unexpected(w.error());
  int r = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (r < 0 && err != EEXIST) return fail("protect key: " + std::string(std::strerror(err)));
  k = readFile(path, 64);
  if (!k) return std::unexpected(k.error());
  if (k->size() != 32) return fail("protect key: damaged key file");
  return *k;
}

}  // namespace

bool protectKeyRenewed() {
  std::lock_guard lk(renewedMu);
  return renewedKeys.contains(keyPath());
}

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
