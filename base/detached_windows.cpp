#include <windows.h>

#include "base/detached.h"
#include "base/text.h"
#include "base/winutil.h"

namespace kv {

result<void> startDetached(const detachedSpec& spec) {
  std::wstring exe = widen(spec.exe);
  std::wstring cmd = widen(detachedCommandLine(spec));
  std::wstring dir = spec.dir ? widen(*spec.dir) : std::wstring();
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (spec.hidden) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP;
  if (spec.hidden) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi{};
  // Leave our job when we are in one, so the child survives our end; a job
  // that forbids it still gets the child started.
  BOOL ok = ::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, flags | CREATE_BREAKAWAY_FROM_JOB,
                             nullptr, spec.dir ? dir.c_str() : nullptr, &si, &pi);
  if (!ok && ::GetLastError() == ERROR_ACCESS_DENIED)
    ok = ::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr,
                          spec.dir ? dir.c_str() : nullptr, &si, &pi);
  if (!ok) return fail(winErr(::GetLastError()));
  uniqueHandle thread(pi.hThread), process(pi.hProcess);
  return {};
}

}  // namespace kv
