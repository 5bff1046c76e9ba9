#include <windows.h>

#include "base/text.h"
#include "base/winutil.h"
#include "upkeep/updater.h"

namespace kv {

moveOutcome moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::MoveFileExW(from.wstring().c_str(), to.wstring().c_str(), MOVEFILE_REPLACE_EXISTING)) return {true, false, ""};
  DWORD e = ::GetLastError();
  return {.ok = false,
          .missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND,
          .err = "MoveFileEx " + narrow(from.wstring()) + ": " + winErr(e)};
}

}  // namespace kv
