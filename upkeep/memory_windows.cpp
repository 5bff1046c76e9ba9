// The free commit and the page-file setting as Windows keeps them.
#include <windows.h>

#include "base/text.h"
#include "base/winutil.h"
#include "upkeep/memory.h"

namespace kv {

result<int64_t> measureCommitFreeMB() {
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  if (!::GlobalMemoryStatusEx(&ms)) return fail(lastErr("GlobalMemoryStatusEx"));
  return static_cast<int64_t>(ms.ullAvailPageFile >> 20);
}

namespace {

// A registry answer: nothing when the key or value is not there.
bool absent(LSTATUS st) { return st == ERROR_FILE_NOT_FOUND || st == ERROR_PATH_NOT_FOUND; }
Error regErr(std::string_view step, LSTATUS st) {
  return Error(std::string(step) + ": " + winErr(static_cast<DWORD>(st)));
}

}  // namespace

result<std::optional<std::vector<std::string>>> readPagingFiles() {
  uniqueHKey key;
  LSTATUS st =
      ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management", 0,
                      KEY_QUERY_VALUE, key.put());
  if (absent(st)) return std::nullopt;
  if (st != ERROR_SUCCESS) return fail(regErr("RegOpenKeyEx Memory Management", st));
  DWORD type = 0, size = 0;
  st = ::RegQueryValueExW(key.get(), L"PagingFiles", nullptr, &type, nullptr, &size);
  if (absent(st)) return std::nullopt;
  if (st != ERROR_SUCCESS) return fail(regErr("RegQueryValueEx PagingFiles", st));
  if (type != REG_MULTI_SZ) return std::nullopt;
  // Room for two terminators the value may lack.
  std::wstring buf(size / sizeof(wchar_t) + 2, L'\0');
  DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  st = ::RegQueryValueExW(key.get(), L"PagingFiles", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
  // Gone or changed in between: read as it is now, nothing.
  if (absent(st) || (st == ERROR_SUCCESS && type != REG_MULTI_SZ)) return std::nullopt;
  if (st != ERROR_SUCCESS) return fail(regErr("RegQueryValueEx PagingFiles", st));
  buf.resize(std::min<size_t>(buf.size(), got / sizeof(wchar_t)));
  std::vector<std::string> out;
  size_t start = 0;
  while (start < buf.size()) {
    size_t end = buf.find(L'\0', start);
    if (end == std::wstring::npos) end = buf.size();
    if (end == start) break;  // the list's closing empty text
    out.push_back(narrow(std::wstring_view(buf).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

}  // namespace kv
