#include <windows.h>

#include <vector>

#include "base/logonce.h"
#include "base/selfexe.h"
#include "base/winutil.h"

namespace kv {

std::filesystem::path selfExecutable() {
  // Long paths need more than MAX_PATH; grow until the name fits.
  std::vector<wchar_t> buf(MAX_PATH);
  for (int i = 0; i < 6; i++) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      logOnce("own executable", lastErr("GetModuleFileName"));
      return {};
    }
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
  logOnce("own executable", codeErr("GetModuleFileName", ERROR_INSUFFICIENT_BUFFER));
  return {};
}

long long selfProcessId() { return static_cast<long long>(::GetCurrentProcessId()); }

}  // namespace kv
