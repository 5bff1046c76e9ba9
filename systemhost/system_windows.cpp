// The SYSTEM part on Windows: console sessions and SYSTEM processes in
// them, the input desktop, window calls on it, elevation and ending the
// console user's processes.
#include <windows.h>
#include <sddl.h>

#include "base/sameuser.h"
#include "base/text.h"
#include "base/winutil.h"
#include "systemhost/boot_sys.h"
#include "systemhost/sysplatform.h"

namespace kv {

namespace {

std::string imageOf(HANDLE proc) {
  auto path = processImageOf(proc);
  return path ? narrow(*path) : std::string();
}

class winSessionProcess final : public sessionProcess {
 public:
  explicit winSessionProcess(HANDLE h) : h_(h) {}
  bool alive() override { return ::WaitForSingleObject(h_.get(), 0) == WAIT_TIMEOUT; }
  void terminate(uint32_t code) override { ::TerminateProcess(h_.get(), code); }
  bool waitExit(std::chrono::milliseconds limit) override {
    return ::WaitForSingleObject(h_.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  }

 private:
  uniqueHandle h_;
};

class winSessions final : public sessionSystem {
 public:
  uint32_t consoleSession() override { return ::WTSGetActiveConsoleSessionId(); }

  result<std::unique_ptr<sessionProcess>> launchInSession(uint32_t session, const std::string& cmdLine) override {
    uniqueHandle own;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, own.put()))
      return fail("OpenProcessToken: " + winErr(::GetLastError()));
    uniqueHandle dup;
    if (!::DuplicateTokenEx(own.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, dup.put()))
      return fail("DuplicateTokenEx: " + winErr(::GetLastError()));
    DWORD s = session;
    if (!::SetTokenInformation(dup.get(), TokenSessionId, &s, sizeof s))
      return fail("SetTokenInformation: " + winErr(::GetLastError()));
    std::wstring cmd = widen(cmdLine);
    hiddenOnDefaultDesktop place;
    childStart start{.exe = {}, .commandLine = cmd, .flags = CREATE_NO_WINDOW, .startup = &place.si};
    auto child = startChildAsUser(dup.get(), start);
    if (!child) return std::unexpected(child.error());
    return std::unique_ptr<sessionProcess>(std::make_unique<winSessionProcess>(child->process.release()));
  }

  result<void> enablePrivilege(const std::string& name) override {
    uniqueHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put()))
      return fail(lastErr("OpenProcessToken"));
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!::LookupPrivilegeValueW(nullptr, widen(name).c_str(), &tp.Privileges[0].Luid))
      return fail(lastErr("LookupPrivilegeValue"));
    // It succeeds for a privilege the token does not hold too, and says so
    // only in the last error.
    if (!::AdjustTokenPrivileges(token.get(), FALSE, &tp, 0, nullptr, nullptr) ||
        ::GetLastError() == ERROR_NOT_ALL_ASSIGNED)
      return fail(lastErr("AdjustTokenPrivileges"));
    return {};
  }
};

class winElevation final : public elevationFacts {
 public:
  bool processElevatedNow(uint32_t pid) override {
    uniqueHandle proc(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!proc) return true;
    uniqueHandle token;
    if (!::OpenProcessToken(proc.get(), TOKEN_QUERY, token.put())) return true;
    TOKEN_ELEVATION e{};
    DWORD n = 0;
    if (!::GetTokenInformation(token.get(), TokenElevation, &e, sizeof e, &n)) return false;
    return e.TokenIsElevated != 0;
  }
  uint64_t processStarted(uint32_t pid) override {
    uniqueHandle proc(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!proc || !::GetProcessTimes(proc.get(), &created, &exited, &kernel, &user)) return 0;
    return uint64_t(created.dwHighDateTime) << 32 | created.dwLowDateTime;
  }
  uint64_t rootWindow(uint64_t h) override {
    HWND r = ::GetAncestor(reinterpret_cast<HWND>(h), GA_ROOT);
    return reinterpret_cast<uint64_t>(r ? r : reinterpret_cast<HWND>(h));
  }
  uint32_t windowPid(uint64_t h) override {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(reinterpret_cast<HWND>(h), &pid);
    return pid;
  }
  uint64_t foregroundWindow() override { return reinterpret_cast<uint64_t>(::GetForegroundWindow()); }
  std::optional<uint64_t> windowAtCursor() override {
    POINT p;
    if (!::GetCursorPos(&p)) return std::nullopt;
    return reinterpret_cast<uint64_t>(::WindowFromPoint(p));
  }
  bool setWindowPos(uint64_t h, uint64_t after, int x, int y, int w, int hh, unsigned flags) override {
    return ::SetWindowPos(reinterpret_cast<HWND>(h), reinterpret_cast<HWND>(after), x, y, w, hh, flags) != FALSE;
  }
  void showWindow(uint64_t h, int cmd) override { ::ShowWindow(reinterpret_cast<HWND>(h), cmd); }
};

std::string desktopName(HDESK d) {
  wchar_t buf[128];
  DWORD needed = 0;
  if (!::GetUserObjectInformationW(d, UOI_NAME, buf, sizeof buf, &needed)) return "";
  buf[std::size(buf) - 1] = 0;
  return narrow(std::wstring(buf));
}

// The thread follows the input desktop; its own desktop comes back at the end.
class winBinding final : public desktopBinding {
 public:
  winBinding() : original_(::GetThreadDesktop(::GetCurrentThreadId())) {}
  ~winBinding() override {
    if (bound_ && original_) ::SetThreadDesktop(original_);
  }
  result<void> follow() override {
    uniqueDesktop d(::OpenInputDesktop(0, FALSE, GENERIC_ALL));
    if (!d) return fail(lastErr("OpenInputDesktop"));
    std::string name = desktopName(d.get());
    if (bound_ && name == name_) return {};
    if (!::SetThreadDesktop(d.get())) return fail(lastErr("SetThreadDesktop"));
    bound_ = std::move(d);
    name_ = name;
    return {};
  }

 private:
  HDESK original_;  // the thread's own: never closed
  uniqueDesktop bound_;
  std::string name_;
};

class winKillTarget final : public killTarget {
 public:
  winKillTarget(uint32_t pid, HANDLE h) : pid_(pid), h_(h) {}
  std::optional<uint32_t> session() override {
    DWORD s = 0;
    if (!::ProcessIdToSessionId(pid_, &s)) return std::nullopt;
    return s;
  }
  std::string userSid() override {
    uniqueHandle token;
    if (!::OpenProcessToken(h_.get(), TOKEN_QUERY, token.put())) return "";
    return tokenUserId(token.get());
  }
  bool critical() override {
    using fn = BOOL(WINAPI*)(HANDLE, PBOOL);
    static fn isCritical = reinterpret_cast<fn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "IsProcessCritical")));
    BOOL c = TRUE;
    if (!isCritical || !isCritical(h_.get(), &c)) return true;
    return c != FALSE;
  }
  std::string imagePath() override { return imageOf(h_.get()); }
  bool terminate() override { return ::TerminateProcess(h_.get(), 1) != FALSE; }

 private:
  uint32_t pid_;
  uniqueHandle h_;
};

class winHostDesktop final : public hostDesktop {
 public:
  result<std::string> inputDesktopName() override { return kv::inputDesktopName(); }
  std::unique_ptr<desktopBinding> bindThread() override { return std::make_unique<winBinding>(); }
  bool setWindowPos(int64_t h, int64_t after, int x, int y, int w, int hh, unsigned flags) override {
    return ::SetWindowPos(reinterpret_cast<HWND>(static_cast<intptr_t>(h)),
                          reinterpret_cast<HWND>(static_cast<intptr_t>(after)), x, y, w, hh, flags) != FALSE;
  }
  bool showWindow(int64_t h, int cmd) override {
    // ShowWindow answers whether the window was visible before, not
    // whether it did anything: only a handle that names no window fails.
    HWND w = reinterpret_cast<HWND>(static_cast<intptr_t>(h));
    if (!::IsWindow(w)) return false;
    ::ShowWindow(w, cmd);
    return true;
  }
  uint32_t consoleSession() override { return ::WTSGetActiveConsoleSessionId(); }
  std::string sessionUserSid(uint32_t session) override {
    // Without a user, or without an answer, no one's processes match.
    auto user = sessionUserToken(session);
    return user && *user ? (*user)->userId() : "";
  }
  std::unique_ptr<killTarget> openForKill(uint32_t pid) override {
    HANDLE h = ::OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return nullptr;
    return std::make_unique<winKillTarget>(pid, h);
  }
};

}  // namespace

result<std::string> inputDesktopName() {
  uniqueDesktop d(::OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS));
  if (!d) return fail(lastErr("OpenInputDesktop"));
  return desktopName(d.get());
}

std::shared_ptr<sessionSystem> systemSessions() { return std::make_shared<winSessions>(); }
std::shared_ptr<elevationFacts> systemElevationFacts() { return std::make_shared<winElevation>(); }
std::shared_ptr<hostDesktop> systemHostDesktop() { return std::make_shared<winHostDesktop>(); }

}  // namespace kv
