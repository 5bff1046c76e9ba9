#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/readonly.h"

namespace kv {
namespace {

class posixFile final : public readOnlyFile {
 public:
  posixFile(int fd, const struct stat& st) : fd_(fd), st_(st) {}
  ~posixFile() override { ::close(fd_); }
  uint64_t size() const override { return static_cast<uint64_t>(st_.st_size); }
  long long modified() const override { return st_.st_mtime; }
  result<size_t> readAt(uint64_t offset, char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return fail(std::string("read: ") + std::strerror(errno));
    }
  }

 private:
  int fd_;
  struct stat st_;
};

}  // namespace

result<std::unique_ptr<readOnlyFile>> readOnlyFile::open(const std::filesystem::path& path) {
  // O_NONBLOCK so a pipe put in the file's place cannot hold the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("open " + path.string() + ": not a regular file");
  }
  return std::unique_ptr<readOnlyFile>(new posixFile(fd, st));
}

}  // namespace kv
