#include <windows.h>

#include <algorithm>

#include "base/readonly.h"
#include "base/text.h"
#include "base/winutil.h"

namespace kv {
namespace {

class windowsFile final : public readOnlyFile {
 public:
  windowsFile(uniqueHandle h, uint64_t size, long long modified) : h_(std::move(h)), size_(size), modified_(modified) {}
  uint64_t size() const override { return size_; }
  long long modified() const override { return modified_; }
  result<size_t> readAt(uint64_t offset, char* buf, size_t n) override {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!::ReadFile(h_.get(), buf, want, &got, &at)) {
      if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
      return fail(lastErr("ReadFile"));
    }
    return static_cast<size_t>(got);
  }

 private:
  uniqueHandle h_;
  uint64_t size_;
  long long modified_;
};

}  // namespace

result<std::unique_ptr<readOnlyFile>> readOnlyFile::open(const std::filesystem::path& path) {
  // The reparse point itself, not what it points to, so a link is seen as one.
  uniqueHandle h(::CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return fail(lastErr("CreateFile " + narrow(path.wstring())));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return fail(lastErr("GetFileInformationByHandle"));
  if (::GetFileType(h.get()) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)))
    return fail("open " + narrow(path.wstring()) + ": not a regular file");
  uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  uint64_t ft = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  // 100 ns steps since 1601.
  long long unix = static_cast<long long>(ft / 10000000ULL) - 11644473600LL;
  return std::unique_ptr<readOnlyFile>(new windowsFile(std::move(h), size, unix));
}

}  // namespace kv
