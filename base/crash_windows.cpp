// Crash output into the log: an unhandled exception or an uncaught C++
// exception appends "panic: ..." and a stack, which the next start's crash
// note finds. The process then ends with code 2, without the system's
// crash dialog.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "base/crash.h"
#include "base/crash_sys.h"
#include "base/winutil.h"

namespace kv {

namespace {

HANDLE crashFile = INVALID_HANDLE_VALUE;

void putFrame(DWORD64 pc) {
  char line[600];
  HMODULE mod = nullptr;
  char name[MAX_PATH] = "?";
  if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(pc), &mod) &&
      mod) {
    char full[MAX_PATH];
    DWORD n = ::GetModuleFileNameA(mod, full, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
      const char* base = full;
      for (const char* p = full; *p; p++)
        if (*p == '\\' || *p == '/') base = p + 1;
      std::snprintf(name, sizeof name, "%s", base);
    }
    std::snprintf(line, sizeof line, "\t%s+0x%llx\n", name,
                  static_cast<unsigned long long>(pc - reinterpret_cast<DWORD64>(mod)));
  } else {
    std::snprintf(line, sizeof line, "\t0x%llx\n", static_cast<unsigned long long>(pc));
  }
  crash::put(line);
}

// Walks the stack from a context with the x64 unwind tables.
void putStackFrom(CONTEXT ctx) {
  crash::put("\nstack:\n");
  for (int i = 0; i < 48 && ctx.Rip; i++) {
    putFrame(ctx.Rip);
    DWORD64 imageBase = 0;
    PRUNTIME_FUNCTION fn = ::RtlLookupFunctionEntry(ctx.Rip, &imageBase, nullptr);
    if (!fn) {
      // A leaf function: the return address is on top of the stack.
      ctx.Rip = *reinterpret_cast<DWORD64*>(ctx.Rsp);
      ctx.Rsp += 8;
      continue;
    }
    PVOID handlerData = nullptr;
    DWORD64 establisher = 0;
    ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, ctx.Rip, fn, &ctx, &handlerData, &establisher, nullptr);
  }
}

const char* exceptionText(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "invalid memory address or nil pointer dereference";
    case EXCEPTION_STACK_OVERFLOW:
      return "stack overflow";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "integer divide by zero";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return "illegal instruction";
    case EXCEPTION_IN_PAGE_ERROR:
      return "in-page error";
    default:
      return "unhandled exception";
  }
}

LONG WINAPI onException(EXCEPTION_POINTERS* ep) {
  if (crash::claim()) {
    char head[256];
    DWORD code = ep && ep->ExceptionRecord ? ep->ExceptionRecord->ExceptionCode : 0;
    void* at = ep && ep->ExceptionRecord ? ep->ExceptionRecord->ExceptionAddress : nullptr;
    std::snprintf(head, sizeof head, "\npanic: %s [exception 0x%08lx at %p]\n", exceptionText(code),
                  static_cast<unsigned long>(code), at);
    crash::put(head);
    if (ep && ep->ContextRecord && code != EXCEPTION_STACK_OVERFLOW) putStackFrom(*ep->ContextRecord);
  }
  crash::exit();
}

}  // namespace

namespace crash {

void put(const char* s) {
  if (crashFile == INVALID_HANDLE_VALUE) return;
  DWORD w = 0;
  ::WriteFile(crashFile, s, static_cast<DWORD>(std::strlen(s)), &w, nullptr);
}

void putStack() {
  CONTEXT ctx{};
  ::RtlCaptureContext(&ctx);
  putStackFrom(ctx);
}

void exit() {
  ::TerminateProcess(::GetCurrentProcess(), 2);
  // TerminateProcess on the current process does not return.
  ::ExitProcess(2);
}

}  // namespace crash

void installCrashReport(const std::filesystem::path& path) {
  HANDLE h =
      ::CreateFileW(path.wstring().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  // The handle stays open for the life of the process; one from an earlier
  // call is closed.
  uniqueHandle earlier(std::exchange(crashFile, h));
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter(onException);
  std::set_terminate(crash::onTerminate);
}

}  // namespace kv
