#include "base/winutil.h"

#include <cstdio>

#include "base/text.h"

namespace kv {

std::string winErr(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) text = narrow(std::wstring_view(buf, n));
  if (buf) ::LocalFree(buf);
  // System texts end in CR LF (sometimes spaces too).
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  if (text.empty()) return "Windows error " + std::to_string(code) + ".";
  if (text.back() != '.') text += '.';
  return text;
}

Error lastErr(std::string_view step) {
  DWORD code = ::GetLastError();
  std::string s(step);
  s += ": ";
  s += winErr(code);
  return Error(std::move(s));
}

}  // namespace kv
