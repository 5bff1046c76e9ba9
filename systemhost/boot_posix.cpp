// A Linux development machine has no sessions to sign in to; the file
// checks are the ones a per-user program would need here too.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/writable.h"
#include "systemhost/boot_sys.h"

namespace kv {

bool absolutePath(std::string_view p) { return p.starts_with('/'); }

result<std::unique_ptr<sessionUser>> sessionUserToken(uint32_t) { return nullptr; }

bool writableByOthers(const std::string& file, const std::string& base, const std::string& userId) {
  std::filesystem::path p(file);
  for (int depth = 0; depth < 64; depth++) {
    if (othersMayChange(p, userId)) return true;
    if (!pathInside(p.string(), base) || !p.has_parent_path() || p.parent_path() == p) return false;
    p = p.parent_path();
  }
  return true;
}

bool linkOnPath(const std::filesystem::path& p) {
  for (auto at = p; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return true;
    if (at == at.parent_path()) break;
  }
  return false;
}

result<void> launchAsUser(sessionUser&, const std::string&, const std::string&) {
  return fail("launchAsUser: not available on this system");
}

}  // namespace kv
