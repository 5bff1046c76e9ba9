// Development builds have no install: no dialogs, no Start menu and no
// other copies to end. The copy itself is real, so its rules can be tested.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/files.h"
#include "base/scope.h"
#include "upkeep/install.h"

namespace kv {
namespace {

result<void> copyBytes(int in, int out, const std::filesystem::path& from) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t got = ::read(in, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("read " + from.string() + ": " + std::strerror(errno));
    }
    if (got == 0) return {};
    for (ssize_t at = 0; at < got;) {
      ssize_t put = ::write(out, buf.data() + at, static_cast<size_t>(got - at));
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail(std::string("write: ") + std::strerror(errno));
      }
      at += put;
    }
  }
}

}  // namespace

result<void> copyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::path part = to;
  part += ".part";
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("open " + from.string() + ": " + std::strerror(errno));
  scopeExit closeIn([in] { ::close(in); });
  int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (out < 0) return fail("open " + part.string() + ": " + std::strerror(errno));
  auto copied = copyBytes(in, out, from);
  if (copied && ::fsync(out) != 0) copied = fail("fsync " + part.string() + ": " + std::strerror(errno));
  if (::close(out) != 0 && copied) copied = fail("close " + part.string() + ": " + std::strerror(errno));
  if (copied) copied = replaceFile(part, to);
  if (!copied) ::unlink(part.c_str());
  return copied;
}

bool askInstall(const std::string&, const std::string&) { return false; }
void showInstallError(const Error&) {}
std::filesystem::path startMenuShortcutPath() { return {}; }
result<void> startMenuShortcut(const std::filesystem::path&) { return fail("no Start menu on this system"); }
void endProcessesOf(const std::filesystem::path&) {}
bool confirmUninstall() { return false; }

}  // namespace kv
