// The shell under a pseudo console. Our ends of the two pipes are
// overlapped named-pipe ends, so a pending read or write can be called off
// (CancelIoEx) before its handle is closed; the console gets plain ends.
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/env.h"
#include "base/log.h"
#include "base/process.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/winutil.h"
#include "bridge/pty.h"

namespace kv {

namespace {

using pseudoConsole = void*;
// The process-thread attribute that seats a child in a pseudo console
// (attribute number 22, an input value); the headers show it only to
// builds aimed at newer systems than ours.
constexpr DWORD_PTR pseudoConsoleAttribute = 0x00020016;
using createPCFn = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, pseudoConsole*);
using resizePCFn = HRESULT(WINAPI*)(pseudoConsole, COORD);
using closePCFn = void(WINAPI*)(pseudoConsole);

struct conptyAPI {
  createPCFn create = nullptr;
  resizePCFn resize = nullptr;
  closePCFn close = nullptr;
};

// The pseudo-console calls, found at run time (older systems lack them).
const conptyAPI& conpty() {
  static const conptyAPI api = [] {
    conptyAPI a;
    HMODULE k = ::GetModuleHandleW(L"kernel32.dll");
    if (!k) return a;
    a.create = reinterpret_cast<createPCFn>(reinterpret_cast<void*>(::GetProcAddress(k, "CreatePseudoConsole")));
    a.resize = reinterpret_cast<resizePCFn>(reinterpret_cast<void*>(::GetProcAddress(k, "ResizePseudoConsole")));
    a.close = reinterpret_cast<closePCFn>(reinterpret_cast<void*>(::GetProcAddress(k, "ClosePseudoConsole")));
    if (!a.create || !a.resize || !a.close) a = {};
    return a;
  }();
  return api;
}

// The system's own text for the code: the Mac shows it as it is.
Error sysErr(DWORD code) { return Error(winErr(code)); }

// A step of starting the shell that failed: the log names the step, the
// Mac is shown the system's text.
Error startErr(std::string_view step, DWORD code) {
  Error e = sysErr(code);
  logf("shell: start: %.*s: %s", static_cast<int>(step.size()), step.data(), e.msg.c_str());
  return e;
}
Error lastStartErr(std::string_view step) { return startErr(step, ::GetLastError()); }

// One pipe: our overlapped end and the console's plain end. outbound: we
// write and the console reads.
struct pipePair {
  uniqueHandle ours, theirs;
};

result<pipePair> makePipe(bool outbound) {
  std::wstring name = widen("\\\\.\\pipe\\kelvara-shell-" + std::to_string(::GetCurrentProcessId()) + "-" + randHex(8));
  pipePair p;
  p.ours.reset(::CreateNamedPipeW(
      name.c_str(),
      (outbound ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 << 10, 64 << 10, 0, nullptr));
  if (!p.ours) return fail(lastStartErr("CreateNamedPipe"));
  p.theirs.reset(::CreateFileW(name.c_str(), outbound ? GENERIC_READ : GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!p.theirs) return fail(lastStartErr("CreateFile pipe"));
  return p;
}

// One overlapped transfer that the cancel event calls off.
class pipeIO {
 public:
  pipeIO()
      : done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), cancel_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  void cancel() { ::SetEvent(cancel_.get()); }
  result<DWORD> run(HANDLE h, bool reading, void* buf, DWORD n) {
    if (::WaitForSingleObject(cancel_.get(), 0) == WAIT_OBJECT_0) return fail("cancelled");
    OVERLAPPED ov{};
    ::ResetEvent(done_.get());
    ov.hEvent = done_.get();
    BOOL ok = reading ? ::ReadFile(h, buf, n, nullptr, &ov) : ::WriteFile(h, buf, n, nullptr, &ov);
    if (!ok && ::GetLastError() != ERROR_IO_PENDING) return fail(sysErr(::GetLastError()));
    HANDLE waits[2] = {done_.get(), cancel_.get()};
    if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
    DWORD got = 0;
    // Waits for the transfer (or its cancellation) to be over, so the
    // buffer and the overlapped block are free again when we return.
    if (!::GetOverlappedResult(h, &ov, &got, TRUE)) {
      DWORD e = ::GetLastError();
      if (e == ERROR_OPERATION_ABORTED) return fail("cancelled");
      return fail(sysErr(e));
    }
    return got;
  }

 private:
  uniqueHandle done_, cancel_;
};

class conPty final : public ptyProcess {
 public:
  conPty(pseudoConsole pc, uniqueHandle in, uniqueHandle out, uniqueHandle proc, DWORD pid)
      : pc_(pc), in_(std::move(in)), out_(std::move(out)), proc_(std::move(proc)), pid_(pid) {}
  ~conPty() override {
    terminate();
    cancelInput();
    closeConsole();
    cancelRead();
    closeOutput();
  }

  int pid() const override { return static_cast<int>(pid_); }

  result<size_t> read(char* buf, size_t n) override {
    auto got = readIO_.run(out_.get(), true, buf, static_cast<DWORD>(n));
    if (!got) return fail(got.error());
    return static_cast<size_t>(*got);
  }

  result<void> write(std::string_view bytes) override {
    while (!bytes.empty()) {
      auto put = writeIO_.run(in_.get(), false, const_cast<char*>(bytes.data()), static_cast<DWORD>(bytes.size()));
      if (!put) return fail(put.error());
      bytes.remove_prefix(*put);
    }
    return {};
  }

  void resize(uint16_t cols, uint16_t rows) override {
    if (pc_) conpty().resize(pc_, COORD{static_cast<SHORT>(cols), static_cast<SHORT>(rows)});
  }

  void wait() override {
    if (proc_) ::WaitForSingleObject(proc_.get(), INFINITE);
  }

  void terminate() override {
    if (proc_) ::TerminateProcess(proc_.get(), 0);
  }

  void cancelInput() override { writeIO_.cancel(); }

  void closeConsole() override {
    proc_.reset();
    if (pc_) conpty().close(std::exchange(pc_, nullptr));
    in_.reset();
  }

  void cancelRead() override { readIO_.cancel(); }

  void closeOutput() override { out_.reset(); }

 private:
  pseudoConsole pc_;
  uniqueHandle in_, out_, proc_;
  DWORD pid_;
  pipeIO readIO_, writeIO_;
};

class conPtyStarter final : public ptyStarter {
 public:
  conPtyStarter(std::string program, std::vector<std::string> args)
      : program_(std::move(program)), args_(std::move(args)) {}

  result<std::unique_ptr<ptyProcess>> start(uint16_t cols, uint16_t rows) override {
    const auto& api = conpty();
    if (!api.create) return fail(startErr("CreatePseudoConsole", ERROR_CALL_NOT_IMPLEMENTED));
    auto in = makePipe(true);
    if (!in) return fail(in.error());
    auto out = makePipe(false);
    if (!out) return fail(out.error());

    pseudoConsole pc = nullptr;
    HRESULT hr = api.create(COORD{static_cast<SHORT>(cols), static_cast<SHORT>(rows)}, in->theirs.get(),
                            out->theirs.get(), 0, &pc);
    if (FAILED(hr)) {
      DWORD code = HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : static_cast<DWORD>(hr);
      return fail(startErr("CreatePseudoConsole", code));
    }
    // Owned by the session from here: closing it is closing the console.
    auto session = [&](uniqueHandle proc, DWORD pid) {
      return std::make_unique<conPty>(pc, std::move(in->ours), std::move(out->ours), std::move(proc), pid);
    };
    in->theirs.reset();
    out->theirs.reset();

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> room(size);
    auto* raw = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(room.data());
    if (!::InitializeProcThreadAttributeList(raw, 1, 0, &size)) {
      Error e = lastStartErr("InitializeProcThreadAttributeList");
      session({}, 0);
      return fail(e);
    }
    scopeExit deleteList([raw] { ::DeleteProcThreadAttributeList(raw); });
    if (!::UpdateProcThreadAttribute(raw, 0, pseudoConsoleAttribute, pc, sizeof(pc), nullptr, nullptr)) {
      Error e = lastStartErr("UpdateProcThreadAttribute");
      session({}, 0);
      return fail(e);
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.lpAttributeList = raw;
    // The program by its full path, quoted, and named as the application too,
    // so no file in the working or the agent's folder can stand in for it.
    std::wstring app = widen(program_);
    std::string cmd = quoteArg(program_);
    for (auto& a : args_) {
      cmd += ' ';
      cmd += quoteArg(a);
    }
    std::wstring cmdline = widen(cmd);
    std::wstring home = widen(envOr("USERPROFILE"));
    childStart start{.exe = app,
                     .commandLine = cmdline,
                     .flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                     .dir = home.empty() ? nullptr : home.c_str(),
                     .startup = &si.StartupInfo};
    auto child = startChild(start);
    if (!child) {
      Error e = startErr("CreateProcess", child.error());
      session({}, 0);
      return fail(e);
    }
    return session(std::move(child->process), child->pid);
  }

 private:
  std::string program_;
  std::vector<std::string> args_;
};

std::string systemFolder() {
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "C:\\Windows\\System32";
  return narrow(std::wstring_view(buf, n));
}

}  // namespace

std::shared_ptr<ptyStarter> ptyRunning(std::string program, std::vector<std::string> args) {
  return std::make_shared<conPtyStarter>(std::move(program), std::move(args));
}

std::shared_ptr<ptyStarter> systemPty() {
  return ptyRunning(systemFolder() + "\\WindowsPowerShell\\v1.0\\powershell.exe", {"-NoLogo"});
}

}  // namespace kv
