#include <windows.h>

#include <vector>

#include "base/detached.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/winutil.h"

namespace kv {

namespace {

// Started outside our job when we are in one, so the child survives our
// end; a job that forbids it still gets the child started.
std::expected<startedChild, DWORD> startOutsideJob(const detachedSpec& spec) {
  std::wstring exe = widen(spec.exe);
  std::wstring cmd = widen(detachedCommandLine(spec));
  std::wstring dir = spec.dir ? widen(*spec.dir) : std::wstring();
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si.StartupInfo;
  if (spec.hidden) {
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP;
  if (spec.hidden) flags |= CREATE_NO_WINDOW;
  // Handles to hand on go in an explicit list, so the child gets exactly
  // those even though inheriting is on for the start.
  std::vector<HANDLE> inherit;
  for (long long v : spec.inherit) {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<intptr_t>(v));
    DWORD info = 0;
    if (v <= 0 || !::GetHandleInformation(h, &info)) return std::unexpected(DWORD(ERROR_INVALID_HANDLE));
    if (!(info & HANDLE_FLAG_INHERIT)) return std::unexpected(DWORD(ERROR_INVALID_HANDLE));
    inherit.push_back(h);
  }
  std::vector<char> listBuf;
  LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
  scopeExit listDone([&] {
    if (list) ::DeleteProcThreadAttributeList(list);
  });
  if (!inherit.empty()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    listBuf.resize(size);
    auto l = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuf.data());
    if (!::InitializeProcThreadAttributeList(l, 1, 0, &size)) return std::unexpected(::GetLastError());
    list = l;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return std::unexpected(::GetLastError());
    }
    si.StartupInfo.cb = sizeof si;
    si.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  childStart start{.exe = exe,
                   .commandLine = cmd,
                   .flags = flags | CREATE_BREAKAWAY_FROM_JOB,
                   .inheritHandles = !inherit.empty(),
                   .dir = spec.dir ? dir.c_str() : nullptr,
                   .startup = &si.StartupInfo};
  auto child = startChild(start);
  if (!child && child.error() == ERROR_ACCESS_DENIED) {
    start.flags = flags;
    start.commandLine = cmd;
    child = startChild(start);
  }
  return child;
}

}  // namespace

result<void> startDetached(const detachedSpec& spec) {
  auto child = startOutsideJob(spec);
  if (!child) return fail(winErr(child.error()));
  return {};
}

namespace {

class windowsChild final : public detachedChild {
 public:
  windowsChild(uniqueHandle h, DWORD pid) : h_(std::move(h)), pid_(pid) {}
  int pid() const override { return static_cast<int>(pid_); }
  bool wait(std::chrono::milliseconds timeout) override {
    return ::WaitForSingleObject(h_.get(), static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
  }
  void kill() override {
    if (wait(std::chrono::milliseconds(0))) return;
    ::TerminateProcess(h_.get(), 1);
    ::WaitForSingleObject(h_.get(), 10000);
  }

 private:
  uniqueHandle h_;
  DWORD pid_;
};

}  // namespace

result<std::unique_ptr<detachedChild>> startDetachedKept(const detachedSpec& spec) {
  auto child = startOutsideJob(spec);
  if (!child) return fail("CreateProcess " + spec.exe + ": " + winErr(child.error()));
  return std::unique_ptr<detachedChild>(new windowsChild(std::move(child->process), child->pid));
}

}  // namespace kv
