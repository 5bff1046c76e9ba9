#include <windows.h>

#include "base/winutil.h"
#include "streamhost/priority.h"

namespace kv {
namespace {

// gdi32's graphics-kernel call, looked up at run time: older systems and
// Wine may not have it. Its status is an NTSTATUS, 0 for success.
using setGPUPriorityFn = LONG(WINAPI*)(HANDLE, int);
constexpr int gpuPriorityHigh = 4;
constexpr int gpuPriorityRealtime = 5;

setGPUPriorityFn gpuPriorityCall() {
  static setGPUPriorityFn fn = [] {
    HMODULE gdi = ::GetModuleHandleW(L"gdi32.dll");
    if (gdi == nullptr) gdi = systemLibrary(L"gdi32.dll");
    if (gdi == nullptr) return setGPUPriorityFn(nullptr);
    return reinterpret_cast<setGPUPriorityFn>(
        reinterpret_cast<void*>(::GetProcAddress(gdi, "D3DKMTSetProcessSchedulingPriorityClass")));
  }();
  return fn;
}

}  // namespace

void boostProcess(void* processHandle) {
  HANDLE h = static_cast<HANDLE>(processHandle);
  if (h == nullptr) return;
  ::SetPriorityClass(h, HIGH_PRIORITY_CLASS);
  if (auto set = gpuPriorityCall()) {
    if (set(h, gpuPriorityRealtime) != 0) set(h, gpuPriorityHigh);
  }
}

void boostPID(int pid) {
  if (pid <= 0) return;
  uniqueHandle h(::OpenProcess(PROCESS_SET_INFORMATION | PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h) return;
  boostProcess(h.get());
}

}  // namespace kv
