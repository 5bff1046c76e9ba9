#include <windows.h>
#include <shlobj.h>

#include "base/winutil.h"
#include "systemhost/hostpaths_sys.h"

namespace kv {

namespace {

std::filesystem::path knownFolder(REFKNOWNFOLDERID id, const wchar_t* usual) {
  coTaskPtr<wchar_t> p;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, p.put())) && p && *p.get())
    return std::filesystem::path(p.get());
  return std::filesystem::path(usual);
}

}  // namespace

std::filesystem::path programFilesFolder() { return knownFolder(FOLDERID_ProgramFiles, L"C:\\Program Files"); }
std::filesystem::path programDataFolder() { return knownFolder(FOLDERID_ProgramData, L"C:\\ProgramData"); }

}  // namespace kv
