#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/files.h"
#include "base/files_sys.h"
#include "base/scope.h"

namespace kv {

namespace {

Error fileErr(std::string_view step, const std::filesystem::path& p, int err) {
  return Error(std::string(step) + " " + p.string() + ": " + std::system_category().message(err));
}

// Opens for writing with exactly this mode (umask aside), writes everything
// and optionally flushes to the disk.
result<void> writeWhole(const std::filesystem::path& p, std::string_view bytes, unsigned mode, bool sync) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(fileErr("write", p, errno));
  scopeExit closer([&] {
    if (fd >= 0) ::close(fd);
  });
  if (::fchmod(fd, mode) < 0) return std::unexpected(fileErr("write", p, errno));
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fileErr("write", p, errno));
    at += static_cast<std::size_t>(n);
  }
  if (sync && ::fsync(fd) < 0) return std::unexpected(fileErr("flush", p, errno));
  int r = ::close(fd);
  fd = -1;
  if (r < 0) return std::unexpected(fileErr("write", p, errno));
  return {};
}

}  // namespace

result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  // One fixed temporary name per file: two writers at once would mix their bytes.
  static std::mutex writers;
  std::lock_guard lock(writers);
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  auto failed = [&](std::string_view step, const std::filesystem::path& p, int err) {
    return std::unexpected(saveFailed(path, fileErr(step, p, err).msg, err == ENOSPC || err == EDQUOT));
  };
  bool keepTmp = false;
  // Stopped by the test seam: left as a kill would leave it.
  auto stopped = [&] {
    keepTmp = true;
    return std::unexpected(Error(notSavedText));
  };
  // A link planted at the temporary name is not followed.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return failed("write", tmp, errno);
  scopeExit closer([&] {
    if (fd >= 0) ::close(fd);
    if (!keepTmp) ::unlink(tmp.c_str());
  });
  if (::fchmod(fd, mode) < 0) return failed("write", tmp, errno);
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("write", tmp, errno);
    at += static_cast<std::size_t>(n);
  }
  if (writeStopsAfter(path, writeStep::written)) return stopped();
  if (::fsync(fd) < 0) return failed("flush", tmp, errno);
  if (writeStopsAfter(path, writeStep::flushed)) return stopped();
  int closed = ::close(fd);
  fd = -1;
  if (closed < 0) return failed("write", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) < 0) return failed("replace", path, errno);
  keepTmp = true;  // it is the file now
  if (writeStopsAfter(path, writeStep::renamed)) return stopped();
  // The rename itself lives in the folder: flush that too. The new file is
  // in place by now, so a failure here is logged, not returned: the caller
  // must not take back what the file holds.
  std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int r = dfd < 0 ? -1 : ::fsync(dfd);
  int err = errno;
  if (dfd >= 0) ::close(dfd);
  if (r < 0 && err != EINVAL) (void)saveFailed(path, fileErr("flush", dir, err).msg, false);
  if (writeStopsAfter(path, writeStep::folderFlushed)) return stopped();
  return {};
}

result<void> writeFilePrivate(const std::filesystem::path& path, std::string_view bytes) {
  return writeWhole(path, bytes, 0600, false);
}

result<void> appendFilePrivate(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fileErr("append", path, errno));
  scopeExit closer([&] { ::close(fd); });
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fileErr("append", path, errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fileErr("read", path, errno));
  scopeExit closer([&] { ::close(fd); });
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(fileErr("read", path, errno));
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
      return fail("read " + path.string() + ": larger than " + std::to_string(maxBytes) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

result<void> makePrivateDir(const std::filesystem::path& path) {
  std::filesystem::path at;
  for (const auto& part : path) {
    if (part.empty()) continue;
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err != EEXIST) return std::unexpected(fileErr("create folder", at, err));
    if (::stat(at.c_str(), &st) < 0 || !S_ISDIR(st.st_mode))
      return std::unexpected(fileErr("create folder", at, ENOTDIR));
  }
  if (::chmod(path.c_str(), 0700) < 0) return std::unexpected(fileErr("create folder", path, errno));
  return {};
}

result<void> replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail("rename " + from.string() + " " + to.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace kv
