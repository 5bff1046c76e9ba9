// The free commit and the page-file setting as Windows keeps them.
#include <windows.h>

#include "base/text.h"
#include "base/winutil.h"
#include "upkeep/memory.h"

namespace kv {

std::optional<int64_t> measureCommitFreeMB() {
  MEMORYSTATUSEX ms{};
  ms.dwLength = sizeof ms;
  if (!::GlobalMemoryStatusEx(&ms)) return std::nullopt;
  return static_cast<int64_t>(ms.ullAvailPageFile >> 20);
}

std::optional<std::vector<std::string>> readPagingFiles() {
  HKEY raw = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management", 0,
                      KEY_QUERY_VALUE, &raw) != ERROR_SUCCESS)
    return std::nullopt;
  uniqueHKey key(raw);
  DWORD type = 0, size = 0;
  if (::RegQueryValueExW(key.get(), L"PagingFiles", nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_MULTI_SZ)
    return std::nullopt;
  // Room for two terminators the value may lack.
  std::wstring buf(size / sizeof(wchar_t) + 2, L'\0');
  DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  if (::RegQueryValueExW(key.get(), L"PagingFiles", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) !=
          ERROR_SUCCESS ||
      type != REG_MULTI_SZ)
    return std::nullopt;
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
