#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/heldfile.h"

namespace kv {

namespace {

// Linux has no share modes: the hash is still taken through the one
// handle, so a file swapped in by name afterwards is not the one hashed.
class posixHeld final : public heldFile {
 public:
  posixHeld(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~posixHeld() override { ::close(fd_); }
  result<std::string> sha256() override {
    sha256Stream sum;
    std::string buf(1 << 16, '\0');
    off_t at = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf.data(), buf.size(), at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("read " + name_ + ": " + std::strerror(errno));
      }
      if (n == 0) break;
      sum.add(std::string_view(buf.data(), static_cast<size_t>(n)));
      at += n;
    }
    return sum.hex();
  }

 private:
  int fd_;
  std::string name_;
};

}  // namespace

result<std::unique_ptr<heldFile>> holdFile(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail("open " + p.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("open " + p.string() + ": not a plain file");
  }
  return std::unique_ptr<heldFile>(std::make_unique<posixHeld>(fd, p.string()));
}

}  // namespace kv
