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
  childStart start{.exe = exe,
                   .commandLine = cmd,
                   .flags = flags | CREATE_BREAKAWAY_FROM_JOB,
                   .dir = spec.dir ? dir.c_str() : nullptr,
                   .startup = &si};
  // Leave our job when we are in one, so the child survives our end; a job
  // that forbids it still gets the child started.
  auto child = startChild(start);
  if (!child && child.error() == ERROR_ACCESS_DENIED) {
    start.flags = flags;
    start.commandLine = cmd;
    child = startChild(start);
  }
  if (!child) return fail(winErr(child.error()));
  return {};
}

}  // namespace kv
