#include <windows.h>

#include <optional>
#include <vector>

#include "base/text.h"
#include "base/winutil.h"
#include "upkeep/cleanup.h"

namespace kv {

void waitForProcessEnd(long long pid, std::chrono::milliseconds limit) {
  if (pid < 1 || pid > 0xffffffffLL) return;
  uniqueHandle h(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h) return;  // already gone, or not ours to wait for
  ::WaitForSingleObject(h.get(), static_cast<DWORD>(limit.count()));
}

namespace {

Error removeErr(std::string_view step, const std::wstring& p, DWORD code) {
  return Error(std::string(step) + " " + narrow(p) + ": " + winErr(code));
}

bool missing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

result<void> removeW(const std::wstring& p) {
  DWORD attrs = ::GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD code = ::GetLastError();
    if (missing(code)) return {};
    return fail(removeErr("GetFileAttributes", p, code));
  }
  if (attrs & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(p.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  const bool dir = attrs & FILE_ATTRIBUTE_DIRECTORY;
  std::optional<Error> first;
  // Why a folder's listing stopped: the reason its removal fails, if it does.
  std::optional<Error> unlisted;
  // A junction or symbolic link goes as itself; what it points at stays.
  if (dir && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    std::vector<std::wstring> entries;
    WIN32_FIND_DATAW fd;
    uniqueFind f(::FindFirstFileW((p + L"\\*").c_str(), &fd));
    if (!f) {
      DWORD code = ::GetLastError();
      if (!missing(code) && code != ERROR_NO_MORE_FILES) unlisted = removeErr("FindFirstFile", p, code);
    } else {
      do {
        std::wstring_view n(fd.cFileName);
        if (n != L"." && n != L"..") entries.push_back(p + L"\\" + std::wstring(n));
      } while (::FindNextFileW(f.get(), &fd));
      // The entries listed so far still go; the folder itself then can't.
      if (DWORD code = ::GetLastError(); code != ERROR_NO_MORE_FILES) unlisted = removeErr("FindNextFile", p, code);
    }
    for (const auto& e : entries)
      if (auto r = removeW(e); !r && !first) first = r.error();
  }
  if (dir) {
    if (!::RemoveDirectoryW(p.c_str()) && !missing(::GetLastError()) && !first)
      first = unlisted ? *unlisted : removeErr("RemoveDirectory", p, ::GetLastError());
  } else if (!::DeleteFileW(p.c_str()) && !missing(::GetLastError()) && !first) {
    first = removeErr("DeleteFile", p, ::GetLastError());
  }
  if (first) return fail(*first);
  return {};
}

}  // namespace

result<void> removeTreeNoFollow(const std::filesystem::path& p) {
  std::wstring w = p.wstring();
  for (auto& c : w)
    if (c == L'/') c = L'\\';
  while (w.size() > 3 && w.back() == L'\\') w.pop_back();
  return removeW(w);
}

}  // namespace kv
