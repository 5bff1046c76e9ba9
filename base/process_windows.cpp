#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "base/process.h"
#include "base/process_sys.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/winutil.h"

namespace kv {

using steadyClock = std::chrono::steady_clock;

namespace {

// Our end of one output pipe, read with overlapped I/O so one thread can
// follow both pipes, the child and a deadline at once.
struct pipeReader {
  uniqueHandle pipe, event;
  OVERLAPPED ov{};
  bool pending = false;
  char buf[65536];

  pipeReader() = default;
  pipeReader(const pipeReader&) = delete;
  ~pipeReader() { close(); }

  void close() {
    if (pending) {
      // The buffer must outlive the read: cancel and wait for it to settle.
      DWORD n;
      ::CancelIoEx(pipe.get(), &ov);
      ::GetOverlappedResult(pipe.get(), &ov, &n, TRUE);
      pending = false;
    }
    pipe.reset();
  }

  // Keeps a read outstanding; reads that finish at once are taken in a loop.
  void next(std::string& sink) {
    while (one(sink)) {
    }
  }

  // Starts one read; a read that finishes at once is taken. True when it
  // finished at once (so the caller may start the next).
  bool one(std::string& sink) {
    if (!pipe || pending) return false;
    ov = OVERLAPPED{};
    ov.hEvent = event.get();
    ::ResetEvent(event.get());
    if (!::ReadFile(pipe.get(), buf, sizeof buf, nullptr, &ov)) {
      if (::GetLastError() == ERROR_IO_PENDING) {
        pending = true;
      } else {
        pipe.reset();
      }
      return false;
    }
    take(sink);
    return true;
  }

  // The outstanding read finished (its event is set).
  void finished(std::string& sink) {
    pending = false;
    take(sink);
    next(sink);
  }

  void take(std::string& sink) {
    DWORD n = 0;
    if (!::GetOverlappedResult(pipe.get(), &ov, &n, FALSE)) {
      pipe.reset();
      return;
    }
    sink.append(buf, n);
  }
};

DWORD waitMs(steadyClock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<DWORD>(std::clamp<long long>(ms, 0, INFINITE - 1));
}

SECURITY_ATTRIBUTES inheritable() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

// An anonymous-style pipe whose read end supports overlapped I/O (CreatePipe's
// does not): a named pipe with one instance, local clients only, connected at
// once. The write end is inheritable, the read end is not.
result<uniqueHandle> makePipe(pipeReader& r, DWORD buffer = 65536) {
  static std::atomic<unsigned> serial{0};
  std::wstring name = L"\\\\.\\pipe\\kelvara-out-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(serial++) + L"-" + std::to_wstring(::GetTickCount64());
  r.pipe.reset(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, buffer, 0, nullptr));
  if (!r.pipe) return std::unexpected(lastErr("create pipe"));
  auto sa = inheritable();
  uniqueHandle w(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!w) return std::unexpected(lastErr("open pipe"));
  r.event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!r.event) return std::unexpected(lastErr("create event"));
  return w;
}

// Our environment with the extra variables put in (names ignore case), as the
// sorted block CreateProcessW wants.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::wstring> vars;
  if (wchar_t* env = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += wcslen(p) + 1) vars.emplace_back(p);
    ::FreeEnvironmentStringsW(env);
  }
  // Names may start with '=' (the per-drive folders), so look for '=' from 1.
  auto nameOf = [](const std::wstring& v) { return std::wstring_view(v).substr(0, v.find(L'=', 1)); };
  auto sameName = [](std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) == CSTR_EQUAL;
  };
  for (const auto& [k, v] : extra) {
    std::wstring wk = widen(k);
    std::erase_if(vars, [&](const std::wstring& s) { return sameName(nameOf(s), wk); });
    vars.push_back(wk + L"=" + widen(v));
  }
  std::sort(vars.begin(), vars.end(), [&](const std::wstring& a, const std::wstring& b) {
    auto x = nameOf(a), y = nameOf(b);
    return ::CompareStringOrdinal(x.data(), int(x.size()), y.data(), int(y.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& v : vars) {
    block += v;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// A job whose closing ends every process in it: the child and all it starts.
uniqueHandle killOnCloseJob() {
  uniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info)) job.reset();
  return job;
}

}  // namespace

struct process::state {
  uniqueHandle proc, job;
  DWORD pid = 0;
  pipeReader out, err;

  // What the child was given to exit with when we ended it.
  static constexpr UINT killedCode = 1;

  ~state() { end(); }

  void end() {
    if (job) ::TerminateJobObject(job.get(), killedCode);
    if (proc) ::TerminateProcess(proc.get(), killedCode);  // fails harmlessly once it has exited
  }
};

process::process() = default;
process::process(std::unique_ptr<state> s) : s_(std::move(s)) {}
process::process(process&&) noexcept = default;
process& process::operator=(process&&) noexcept = default;
process::~process() = default;

int process::pid() const { return s_ ? static_cast<int>(s_->pid) : -1; }

std::optional<int> process::wait(std::chrono::milliseconds timeout) {
  if (!s_ || !s_->proc) return -1;
  DWORD r = ::WaitForSingleObject(s_->proc.get(), waitMs(timeout));
  if (r == WAIT_TIMEOUT) return std::nullopt;
  DWORD code = 0;
  if (r != WAIT_OBJECT_0 || !::GetExitCodeProcess(s_->proc.get(), &code)) return -1;
  return static_cast<int>(code);
}

void process::kill() {
  if (s_) s_->end();
}

bool process::drainOutput(runOutput& o, steadyClock::time_point deadline) {
  pipeReader* readers[2] = {&s_->out, &s_->err};
  std::string* sinks[2] = {&o.out, &o.err};
  for (int i = 0; i < 2; ++i) readers[i]->next(*sinks[i]);
  for (;;) {
    HANDLE events[2];
    int which[2];
    DWORD n = 0;
    for (int i = 0; i < 2; ++i) {
      if (readers[i]->pending) {
        events[n] = readers[i]->event.get();
        which[n++] = i;
      }
    }
    if (n == 0) return true;
    DWORD r = ::WaitForMultipleObjects(n, events, FALSE, waitMs(deadline - steadyClock::now()));
    if (r >= WAIT_OBJECT_0 + n) return false;  // time-out (or a failed wait)
    int i = which[r - WAIT_OBJECT_0];
    readers[i]->finished(*sinks[i]);
  }
}

bool process::drainErrorOutput(std::string* errHead, std::size_t errMax, steadyClock::time_point deadline) {
  if (!s_) return true;
  pipeReader& e = s_->err;
  std::string got;
  auto keep = [&] {
    if (errHead && errHead->size() < errMax) errHead->append(got, 0, errMax - errHead->size());
    got.clear();
  };
  for (;;) {
    // One read at a time, so a child that keeps writing cannot hold us past the deadline.
    while (steadyClock::now() < deadline && e.one(got)) keep();
    keep();
    if (!e.pending) return !e.pipe;
    auto now = steadyClock::now();
    if (now >= deadline) return false;
    if (::WaitForSingleObject(e.event.get(), waitMs(deadline - now)) != WAIT_OBJECT_0) return false;
    e.pending = false;
    e.take(got);
    keep();
  }
}

bool process::readStdout(std::string& out, std::size_t want, steadyClock::time_point deadline, std::string* errHead,
                         std::size_t errMax) {
  if (!s_) return false;
  std::string dropped;
  auto keepErr = [&] {
    if (errHead && errHead->size() < errMax) errHead->append(dropped, 0, errMax - errHead->size());
    dropped.clear();
  };
  pipeReader& o = s_->out;
  pipeReader& e = s_->err;
  // One pipe read at a time: a read brings at most one buffer beyond want.
  auto nextOut = [&] {
    while (out.size() < want && o.one(out)) {
    }
  };
  nextOut();
  e.next(dropped);
  keepErr();
  while (out.size() < want) {
    if (!o.pipe) return false;
    HANDLE events[2];
    pipeReader* which[2];
    DWORD n = 0;
    for (pipeReader* r : {&o, &e}) {
      if (r->pending) {
        events[n] = r->event.get();
        which[n++] = r;
      }
    }
    if (n == 0) return out.size() >= want;
    DWORD r = ::WaitForMultipleObjects(n, events, FALSE, waitMs(deadline - steadyClock::now()));
    if (r >= WAIT_OBJECT_0 + n) return false;
    pipeReader* done = which[r - WAIT_OBJECT_0];
    if (done == &o) {
      o.pending = false;
      o.take(out);
      nextOut();
    } else {
      e.finished(dropped);
      keepErr();
    }
  }
  return true;
}

// Each pipe read brings at most one buffer, so one byte wanted is one read.
bool process::readStdoutSome(std::string& out, std::size_t, steadyClock::time_point deadline, std::string* errHead,
                             std::size_t errMax) {
  return readStdout(out, out.size() + 1, deadline, errHead, errMax);
}

void process::closeOutput() {
  s_->out.close();
  s_->err.close();
}

result<process> startProcess(const processSpec& spec) {
  auto failed = [&](const Error& e) { return std::unexpected(wrapErr("start " + spec.exe, e)); };
  if (spec.exe.find('"') != std::string::npos) return failed(Error("a program path cannot hold quotes"));
  auto st = std::make_unique<process::state>();

  // stdin always, stdout/stderr when not captured: the null device.
  auto sa = inheritable();
  uniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                 OPEN_EXISTING, 0, nullptr));
  if (!nul) return failed(lastErr("open NUL"));
  uniqueHandle outW, errW;
  if (spec.captureOutput) {
    auto o = makePipe(st->out, spec.outputBuffer);
    if (!o) return failed(o.error());
    outW = std::move(*o);
    if (spec.errorFile) {
      errW.reset(::CreateFileW(widen(*spec.errorFile).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    } else {
      auto e = makePipe(st->err);
      if (!e) return failed(e.error());
      errW = std::move(*e);
    }
  }
  HANDLE errTo = errW ? errW.get() : nul.get();

  // The child inherits exactly these handles and nothing else we hold.
  HANDLE inherit[3] = {nul.get(), outW.get(), errTo};
  DWORD nInherit = !spec.captureOutput ? 1 : errTo == nul.get() ? 2 : 3;
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> listBuf(size);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuf.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return failed(lastErr("attribute list"));
  scopeExit listDone([&] { ::DeleteProcThreadAttributeList(list); });
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, nInherit * sizeof(HANDLE),
                                   nullptr, nullptr)) {
    return failed(lastErr("handle list"));
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  if (spec.hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = spec.captureOutput ? outW.get() : nul.get();
  si.StartupInfo.hStdError = spec.captureOutput ? errTo : nul.get();
  si.lpAttributeList = list;
  std::wstring desktop = widen(spec.desktop);
  if (!desktop.empty()) si.StartupInfo.lpDesktop = desktop.data();

  std::wstring exe = widen(spec.exe);
  std::wstring cmd = widen(buildCommandLine(spec.exe, spec.args));
  std::wstring env = environmentBlock(spec.extraEnv);
  std::wstring dir = spec.dir ? widen(*spec.dir) : std::wstring();
  // Suspended until it is in the job, so nothing it starts can slip out.
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (spec.hidden) flags |= CREATE_NO_WINDOW;
  childStart start{.exe = exe,
                   .commandLine = cmd,
                   .flags = flags,
                   .inheritHandles = true,
                   .environment = env.data(),
                   .dir = spec.dir ? dir.c_str() : nullptr,
                   .startup = &si.StartupInfo};
  auto child = startChild(start);
  if (!child) return failed(Error(winErr(child.error())));
  uniqueHandle thread = std::move(child->thread);
  st->proc = std::move(child->process);
  st->pid = child->pid;
  // Without a job (it can be refused inside some sandboxes) kill still ends the child.
  st->job = killOnCloseJob();
  if (st->job && !::AssignProcessToJobObject(st->job.get(), st->proc.get())) st->job.reset();
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) return failed(lastErr("resume"));
  return process(std::move(st));
}

std::string system32Path(std::string_view name) {
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "C:\\Windows\\System32\\" + std::string(name);
  return narrow(std::wstring_view(buf, n)) + "\\" + std::string(name);
}

char pathListSeparator() { return ';'; }

std::string executableEndings() {
  const char* pe = std::getenv("PATHEXT");
  return pe && *pe ? pe : ".COM;.EXE;.BAT;.CMD";
}

long long currentProcessId() { return static_cast<long long>(::GetCurrentProcessId()); }

}  // namespace kv
