#include <windows.h>
#include <shlobj.h>

#include "base/configdir.h"
#include "base/env.h"
#include "base/text.h"
#include "base/winutil.h"

namespace kv {

std::filesystem::path userConfigRoot() {
  std::string app = envOr("APPDATA");
  if (!app.empty()) return std::filesystem::path(widen(app));
  coTaskPtr<wchar_t> p;
  std::filesystem::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, p.put())) && p) out = p.get();
  return out;
}

}  // namespace kv
