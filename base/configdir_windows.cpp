#include <windows.h>
#include <shlobj.h>

#include "base/configdir.h"
#include "base/env.h"
#include "base/text.h"

namespace kv {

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
