#include <windows.h>

#include <string>

#include "base/log.h"
#include "base/text.h"
#include "base/winutil.h"
#include "core/startup.h"

namespace kv {

namespace {

class namedMutex final : public instanceLock {
 public:
  explicit namedMutex(uniqueHandle h) : h_(std::move(h)) {}

 private:
  uniqueHandle h_;
};

// The user's SID as text ("S-1-5-21-...").
result<std::string> userSid() {
  uniqueHandle tok;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, tok.put())) return fail(lastErr("OpenProcessToken"));
  DWORD n = 0;
  // Asked for its size first: this call fails with ERROR_INSUFFICIENT_BUFFER.
  if (!::GetTokenInformation(tok.get(), TokenUser, nullptr, 0, &n) && ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    return fail(lastErr("GetTokenInformation"));
  if (n == 0) return fail(codeErr("GetTokenInformation", ERROR_INSUFFICIENT_BUFFER));
  std::string buf(n, '\0');
  if (!::GetTokenInformation(tok.get(), TokenUser, buf.data(), n, &n)) return fail(lastErr("GetTokenInformation"));
  auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
  // ConvertSidToStringSidW lives in advapi32; build the text by hand to
  // keep to the documented SID layout.
  PSID sid = user->User.Sid;
  if (!::IsValidSid(sid)) return fail("IsValidSid: the token's user is no valid SID");
  auto* auth = ::GetSidIdentifierAuthority(sid);
  unsigned long long a = 0;
  for (int i = 0; i < 6; i++) a = (a << 8) | auth->Value[i];
  std::string out = "S-1-" + std::to_string(a);
  UCHAR count = *::GetSidSubAuthorityCount(sid);
  for (UCHAR i = 0; i < count; i++) out += "-" + std::to_string(*::GetSidSubAuthority(sid, i));
  return out;
}

using setDpiContextFn = BOOL(WINAPI*)(HANDLE);
using setDpiAwarenessFn = HRESULT(WINAPI*)(int);

}  // namespace

std::unique_ptr<instanceLock> tryInstanceLock(uint16_t uiPort) {
  // Per user and per panel port, in the session's namespace. The object
  // lives while a handle is open, so the process's end releases it.
  // Without the user's SID the lock is still per port.
  auto sid = userSid();
  if (!sid) logf("start: instance lock: %s", sid.error().msg.c_str());
  std::string name = "Local\\Kelvara-agent-" + sid.value_or("") + "-" + std::to_string(uiPort);
  uniqueHandle h(::CreateMutexW(nullptr, FALSE, widen(name).c_str()));
  if (!h) {
    logf("start: instance lock: %s", lastErr("CreateMutex").msg.c_str());
    return std::make_unique<instanceLock>();
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) return nullptr;
  return std::make_unique<namedMutex>(std::move(h));
}

void processInit() {
  // Per-monitor DPI awareness, version 2 (Windows 10 1703 and later), else
  // the older per-monitor setting.
  if (HMODULE user32 = ::GetModuleHandleW(L"user32.dll")) {
    auto set = reinterpret_cast<setDpiContextFn>(
        reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
    if (!set || !set(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)))) {
      if (uniqueModule shcore(systemLibrary(L"shcore.dll")); shcore) {
        auto old = reinterpret_cast<setDpiAwarenessFn>(
            reinterpret_cast<void*>(::GetProcAddress(shcore.get(), "SetProcessDpiAwareness")));
        if (old) old(2);
      }
    }
  }
  if (!::SetPriorityClass(::GetCurrentProcess(), ABOVE_NORMAL_PRIORITY_CLASS))
    logf("start: priority: %s", lastErr("SetPriorityClass").msg.c_str());
}

}  // namespace kv
