// Linux: plain descriptors, renameat2 without replacing (a hard link where
// the file system has no such rename), no zone mark, no file manager.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bridge/filesys.h"

namespace kv {

namespace {

Error errnoErr(const std::filesystem::path& p, int e) { return Error{"open " + pathUtf8(p) + ": " + std::strerror(e)}; }

class fdFile final : public outFile {
 public:
  fdFile(int fd, std::filesystem::path p) : fd_(fd), p_(std::move(p)) {}
  ~fdFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  result<void> write(std::string_view b) override {
    while (!b.empty()) {
      ssize_t n = ::write(fd_, b.data(), b.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("write " + pathUtf8(p_) + ": " + std::strerror(errno));
      b.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  result<void> close() override {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return fail("close " + pathUtf8(p_) + ": " + std::strerror(errno));
    return {};
  }

 private:
  int fd_;
  std::filesystem::path p_;
};

result<std::unique_ptr<outFile>> openWith(const std::filesystem::path& p, int flags, bool* existed) {
  int fd = ::open(p.c_str(), flags | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    int e = errno;
    if (existed) *existed = e == EEXIST;
    return fail(errnoErr(p, e));
  }
  return std::unique_ptr<outFile>(std::make_unique<fdFile>(fd, p));
}

class fdIn final : public inFile {
 public:
  fdIn(int fd, bool dir, uint64_t size) : fd_(fd), dir_(dir), size_(size) {}
  ~fdIn() override { ::close(fd_); }
  result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(std::string("read: ") + std::strerror(errno));
      return static_cast<size_t>(r);
    }
  }
  bool dir() const override { return dir_; }
  uint64_t size() const override { return size_; }

 private:
  int fd_;
  bool dir_;
  uint64_t size_;
};

}  // namespace

result<std::unique_ptr<inFile>> openRead(const std::filesystem::path& p, bool noLink, bool* infoOK) {
  *infoOK = false;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | (noLink ? O_NOFOLLOW : 0));
  if (fd < 0) return fail(errnoErr(p, errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0) *infoOK = true;
  return std::unique_ptr<inFile>(
      std::make_unique<fdIn>(fd, *infoOK && S_ISDIR(st.st_mode), *infoOK ? static_cast<uint64_t>(st.st_size) : 0));
}

bool isLink(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

result<std::unique_ptr<outFile>> createNewFile(const std::filesystem::path& p, bool* existed) {
  if (existed) *existed = false;
  return openWith(p, O_CREAT | O_EXCL, existed);
}

result<std::unique_ptr<outFile>> createOrTruncate(const std::filesystem::path& p) {
  return openWith(p, O_CREAT | O_TRUNC, nullptr);
}

result<void> renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to, bool* existed) {
  if (existed) *existed = false;
  long r = ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  int e = r == 0 ? 0 : errno;
  if (r != 0 && (e == EINVAL || e == ENOSYS)) {
    // No such rename here: a hard link also refuses to replace.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
    e = errno;
  }
  if (e == 0) return {};
  if (existed) *existed = e == EEXIST;
  return fail("rename " + pathUtf8(from) + " " + pathUtf8(to) + ": " + std::strerror(e));
}

result<void> renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return fail("rename " + pathUtf8(from) + " " + pathUtf8(to) + ": " + std::strerror(errno));
}

std::filesystem::path fsLong(const std::filesystem::path& p) { return p; }

void markFromOtherComputer(const std::filesystem::path&) {}

result<void> showInFileManager(const std::filesystem::path&, const std::filesystem::path*) {
  return fail("showing files isn’t available on this system");
}

}  // namespace kv
