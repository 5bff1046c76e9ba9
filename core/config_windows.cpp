#include <windows.h>
#include <shlobj.h>

#include "base/env.h"
#include "base/text.h"
#include "core/config_sys.h"

namespace kv {

std::string systemHostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return "";
  return narrow(std::wstring_view(buf, n));
}

std::filesystem::path userConfigRoot() {
  std::string app = envOr("APPDATA");
  if (!app.empty()) return std::filesystem::path(widen(app));
  PWSTR p = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &p)) && p) out = p;
  ::CoTaskMemFree(p);
  return out;
}

}  // namespace kv
