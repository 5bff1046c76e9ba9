#include <windows.h>

#include "base/crypto.h"
#include "base/heldfile.h"
#include "base/text.h"
#include "base/winutil.h"

namespace kv {

namespace {

class winHeld final : public heldFile {
 public:
  winHeld(uniqueHandle h, std::string name) : h_(std::move(h)), name_(std::move(name)) {}
  result<std::string> sha256() override {
    sha256Stream sum;
    std::string buf(1 << 16, '\0');
    uint64_t at = 0;
    for (;;) {
      OVERLAPPED o{};
      o.Offset = static_cast<DWORD>(at);
      o.OffsetHigh = static_cast<DWORD>(at >> 32);
      DWORD n = 0;
      if (!::ReadFile(h_.get(), buf.data(), static_cast<DWORD>(buf.size()), &n, &o)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) break;
        return fail(lastErr("read " + name_));
      }
      if (n == 0) break;
      sum.add(std::string_view(buf.data(), n));
      at += n;
    }
    return sum.hex();
  }

 private:
  uniqueHandle h_;
  std::string name_;
};

}  // namespace

result<std::unique_ptr<heldFile>> holdFile(const std::filesystem::path& p) {
  std::string name = narrow(p.wstring());
  uniqueHandle h(::CreateFileW(p.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return fail(lastErr("open " + name));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
      (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
    return fail("open " + name + ": not a plain file");
  return std::unique_ptr<heldFile>(std::make_unique<winHeld>(std::move(h), name));
}

}  // namespace kv
