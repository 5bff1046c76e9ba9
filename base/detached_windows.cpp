#include <windows.h>

#include "base/detached.h"
#include "base/text.h"
#include "base/winutil.h"

namespace kv {

namespace {

// Started outside our job when we are in one, so the child survives our
// end; a job that forbids it still gets the child started.
auto startOutsideJob(const detachedSpec& spec) {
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
