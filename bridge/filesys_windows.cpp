// Windows: wide-character file calls on the \\?\ form of each path (so long
// paths work), moves that never replace, the Zone.Identifier stream, and
// File Explorer through the shell's own calls.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "base/winutil.h"
#include "bridge/filesys.h"

namespace kv {

namespace {

std::wstring wide(const std::filesystem::path& p) { return fsLong(p).wstring(); }

class handleFile final : public outFile {
 public:
  handleFile(HANDLE h, std::filesystem::path p) : h_(h), p_(std::move(p)) {}
  result<void> write(std::string_view b) override {
    while (!b.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(b.size(), 1u << 30)), n = 0;
      if (!::WriteFile(h_.get(), b.data(), chunk, &n, nullptr)) return fail(lastErr("write " + pathUtf8(p_)));
      b.remove_prefix(n);
    }
    return {};
  }
  result<void> close() override {
    if (!h_) return {};
    if (!closeNow(h_)) return fail(lastErr("close " + pathUtf8(p_)));
    return {};
  }

 private:
  uniqueHandle h_;
  std::filesystem::path p_;
};

result<std::unique_ptr<outFile>> openWith(const std::filesystem::path& p, DWORD disposition, bool* existed) {
  HANDLE h = ::CreateFileW(wide(p).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    if (existed) *existed = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
    return fail("open " + pathUtf8(p) + ": " + winErr(e));
  }
  return std::unique_ptr<outFile>(std::make_unique<handleFile>(h, p));
}

class handleIn final : public inFile {
 public:
  handleIn(HANDLE h, bool dir, uint64_t size) : h_(h), dir_(dir), size_(size) {}
  result<size_t> read(char* buf, size_t n) override {
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    if (!::ReadFile(h_.get(), buf, want, &got, nullptr)) return fail(lastErr("read"));
    return static_cast<size_t>(got);
  }
  bool dir() const override { return dir_; }
  uint64_t size() const override { return size_; }

 private:
  uniqueHandle h_;
  bool dir_;
  uint64_t size_;
};

}  // namespace

result<std::unique_ptr<inFile>> openRead(const std::filesystem::path& p, bool noLink, bool* infoOK) {
  *infoOK = false;
  // Without following, the reparse point itself is opened, never what it
  // names, and then refused.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (noLink ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  uniqueHandle h(::CreateFileW(wide(p).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h) return fail(lastErr("open " + pathUtf8(p)));
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h.get(), &info)) {
    if (noLink && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return fail("open " + pathUtf8(p) + ": a link");
    *infoOK = true;
  }
  bool dir = *infoOK && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  uint64_t size = *infoOK ? (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow : 0;
  return std::unique_ptr<inFile>(std::make_unique<handleIn>(h.release(), dir, size));
}

bool isLink(const std::filesystem::path& p) {
  DWORD a = ::GetFileAttributesW(wide(p).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

result<std::unique_ptr<outFile>> createNewFile(const std::filesystem::path& p, bool* existed) {
  if (existed) *existed = false;
  return openWith(p, CREATE_NEW, existed);
}

result<std::unique_ptr<outFile>> createOrTruncate(const std::filesystem::path& p) {
  return openWith(p, CREATE_ALWAYS, nullptr);
}

result<void> renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to, bool* existed) {
  if (existed) *existed = false;
  if (::MoveFileExW(wide(from).c_str(), wide(to).c_str(), 0)) return {};
  DWORD e = ::GetLastError();
  if (existed) *existed = e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
  return fail("rename " + pathUtf8(from) + " " + pathUtf8(to) + ": " + winErr(e));
}

result<void> renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  return fail("rename " + pathUtf8(from) + " " + pathUtf8(to) + ": " + winErr(::GetLastError()));
}

std::filesystem::path fsLong(const std::filesystem::path& p) {
  std::wstring s = p.wstring();
  for (auto& c : s)
    if (c == L'/') c = L'\\';
  // Short paths go as they are, which every file call takes.
  if (s.size() < 240 || s.starts_with(L"\\\\?\\") || s.starts_with(L"\\\\.\\")) return s;
  if (s.size() >= 3 && s[1] == L':' && s[2] == L'\\') return L"\\\\?\\" + s;
  if (s.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + s.substr(2);
  return s;  // a relative path stays as the system resolves it
}

void markFromOtherComputer(const std::filesystem::path& p) {
  std::wstring stream = wide(p) + L":Zone.Identifier";
  uniqueHandle h(
      ::CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    // A file system without streams (FAT) keeps no mark.
    logf("file: zone mark %s: %s", pathUtf8(p).c_str(), lastErr("CreateFile").msg.c_str());
    return;
  }
  static constexpr char mark[] = "[ZoneTransfer]\r\nZoneId=3\r\n";
  DWORD n = 0;
  if (!::WriteFile(h.get(), mark, sizeof(mark) - 1, &n, nullptr))
    logf("file: zone mark %s: %s", pathUtf8(p).c_str(), lastErr("WriteFile").msg.c_str());
}

result<void> showInFileManager(const std::filesystem::path& folder, const std::filesystem::path* select) {
  comApartment com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (!select) {
    std::wstring dir = folder.wstring();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = dir.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) return fail(lastErr("open folder"));
    return {};
  }
  std::wstring file = select->wstring();
  uniqueResource<PIDLIST_ABSOLUTE, nullTraits<PIDLIST_ABSOLUTE, ::ILFree>> item(::ILCreateFromPathW(file.c_str()));
  if (!item) return fail("file not found");
  HRESULT hr = ::SHOpenFolderAndSelectItems(item.get(), 0, nullptr, 0);
  if (FAILED(hr)) return fail(hrErr("show file", hr));
  return {};
}

}  // namespace kv
