#include <windows.h>

#include <vector>

#include "base/env.h"
#include "base/logonce.h"
#include "base/text.h"
#include "base/winutil.h"

namespace kv {

std::optional<std::string> getEnv(const char* name) {
  std::wstring wname = widen(name);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::vector<wchar_t> buf(n);
  DWORD got = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  if (got >= n) return std::string();
  return narrow(std::wstring_view(buf.data(), got));
}

std::string envOr(const char* name) { return getEnv(name).value_or(""); }

// The C runtime keeps its own copy of the environment; set both so getenv
// and child processes agree.
void setEnv(const char* name, const std::string& value) {
  if (!::SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str()))
    logOnce(std::string("environment ") + name, lastErr("SetEnvironmentVariable"));
  ::_wputenv_s(widen(name).c_str(), widen(value).c_str());
}

void unsetEnv(const char* name) {
  ::SetEnvironmentVariableW(widen(name).c_str(), nullptr);
  ::_wputenv_s(widen(name).c_str(), L"");
}

std::string userHomeFolder() { return envOr("USERPROFILE"); }

}  // namespace kv
