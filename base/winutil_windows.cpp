#include "base/winutil.h"

#include <cstdio>

#include "base/text.h"

namespace kv {

std::string winErr(DWORD code) {
  localPtr<wchar_t> buf;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(buf.put()), 0, nullptr);
  std::string text;
  if (n && buf) text = narrow(std::wstring_view(buf.get(), n));
  // System texts end in CR LF (sometimes spaces too).
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  if (text.empty()) return "Windows error " + std::to_string(code) + ".";
  if (text.back() != '.') text += '.';
  return text;
}

HMODULE systemLibrary(const wchar_t* name) {
  std::wstring n(name ? name : L"");
  if (n.empty() || n.find_first_of(L"\\/:") != std::wstring::npos) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  wchar_t dir[MAX_PATH];
  UINT len = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return nullptr;
  std::wstring full(dir, len);
  full += L"\\" + n;
  return ::LoadLibraryExW(full.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

Error lastErr(std::string_view step) { return codeErr(step, ::GetLastError()); }

Error codeErr(std::string_view step, DWORD code) {
  std::string s(step);
  s += ": ";
  s += winErr(code);
  return Error(std::move(s));
}

std::expected<startedChild, DWORD> startChild(childStart& s) {
  PROCESS_INFORMATION pi{};
  const wchar_t* exe = s.exe.empty() ? nullptr : s.exe.c_str();
  BOOL ok = s.token ? ::CreateProcessAsUserW(s.token, exe, s.commandLine.data(), nullptr, nullptr, s.inheritHandles,
                                             s.flags, s.environment, s.dir, s.startup, &pi)
                    : ::CreateProcessW(exe, s.commandLine.data(), nullptr, nullptr, s.inheritHandles, s.flags,
                                       s.environment, s.dir, s.startup, &pi);
  if (!ok) return std::unexpected(::GetLastError());
  startedChild c;
  c.process.reset(pi.hProcess);
  c.thread.reset(pi.hThread);
  c.pid = pi.dwProcessId;
  return c;
}

result<startedChild> startChildAsUser(HANDLE token, childStart& s) {
  s.token = token;
  auto c = startChild(s);
  if (!c) return std::unexpected(Error("CreateProcessAsUser: " + winErr(c.error())));
  return std::move(*c);
}

result<std::wstring> processImageOf(HANDLE process) {
  std::wstring path(32768, L'\0');  // the longest path Windows knows
  DWORD n = static_cast<DWORD>(path.size());
  if (!::QueryFullProcessImageNameW(process, 0, path.data(), &n)) return fail(lastErr("QueryFullProcessImageName"));
  path.resize(n);
  return path;
}

std::string bitmapRows(HDC dc, HBITMAP bmp, int width, int rows) {
  if (width <= 0 || rows <= 0) return {};
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = -rows;  // negative: top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  std::string px(size_t(width) * size_t(rows) * 4, '\0');
  if (::GetDIBits(dc, bmp, 0, static_cast<UINT>(rows), px.data(), &bi, DIB_RGB_COLORS) != rows) return {};
  return px;
}

}  // namespace kv
