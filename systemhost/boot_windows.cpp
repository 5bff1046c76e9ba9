// The boot keeper on Windows: the console user's token and profile, who
// may change the agent's executable, and starting it in the user's name.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <userenv.h>

#include <filesystem>

#include "base/sameuser.h"
#include "base/text.h"
#include "base/writable.h"
#include "base/winpath.h"
#include "base/winutil.h"
#include "systemhost/boot_sys.h"

namespace kv {

bool absolutePath(std::string_view p) { return winAbsolute(p); }

namespace {

class winSessionUser final : public sessionUser {
 public:
  explicit winSessionUser(HANDLE token) : token_(token) {}
  std::string userId() override { return tokenUserId(token_.get()); }
  result<std::string> profileDir() override {
    wchar_t buf[520];
    DWORD n = static_cast<DWORD>(std::size(buf));
    if (!::GetUserProfileDirectoryW(token_.get(), buf, &n)) return fail(lastErr("GetUserProfileDirectory"));
    return narrow(std::wstring(buf));
  }
  HANDLE token() const { return token_.get(); }

 private:
  uniqueHandle token_;
};

}  // namespace

result<std::unique_ptr<sessionUser>> sessionUserToken(uint32_t session) {
  using queryFn = BOOL(WINAPI*)(ULONG, PHANDLE);
  // Looked up once and kept for the process's life.
  static const result<queryFn> query = []() -> result<queryFn> {
    HMODULE lib = systemLibrary(L"wtsapi32.dll");
    if (!lib) return fail(lastErr("LoadLibrary wtsapi32.dll"));
    auto fn = reinterpret_cast<queryFn>(reinterpret_cast<void*>(::GetProcAddress(lib, "WTSQueryUserToken")));
    if (!fn) return fail(lastErr("GetProcAddress WTSQueryUserToken"));
    return fn;
  }();
  if (!query) return fail(query.error());
  HANDLE token = nullptr;
  if (!(*query)(session, &token)) {
    // No one signed in to the session: an answer, not a failure.
    if (::GetLastError() == ERROR_NO_TOKEN) return nullptr;
    return fail(lastErr("WTSQueryUserToken"));
  }
  return std::make_unique<winSessionUser>(token);
}

bool writableByOthers(const std::string& file, const std::string& base, const std::string& userId) {
  if (userId.empty()) return true;
  std::filesystem::path p(widen(file));
  for (int depth = 0; depth < 64; depth++) {
    if (othersMayChange(p, userId)) return true;
    if (pathInside(narrow(p.wstring()), base) || !p.has_parent_path() || p.parent_path() == p) return false;
    p = p.parent_path();
  }
  return true;
}

bool linkOnPath(const std::filesystem::path& p) {
  for (auto at = p; !at.empty(); at = at.parent_path()) {
    if (at == at.root_path()) break;
    DWORD attrs = ::GetFileAttributesW(at.wstring().c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    if (at == at.parent_path()) break;
  }
  return false;
}

result<void> launchAsUser(sessionUser& user, const std::string& cmdLine, const std::string& folder) {
  auto* u = dynamic_cast<winSessionUser*>(&user);
  if (!u) return fail("launchAsUser: no user token");
  uniqueHandle primary;
  if (!::DuplicateTokenEx(u->token(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, primary.put()))
    return fail("DuplicateTokenEx: " + winErr(::GetLastError()));
  void* rawEnv = nullptr;
  if (!::CreateEnvironmentBlock(&rawEnv, primary.get(), FALSE))
    return fail("CreateEnvironmentBlock: " + winErr(::GetLastError()));
  uniqueEnvBlock env(rawEnv);
  std::wstring cmd = widen(cmdLine);
  std::wstring dir = widen(folder);
  hiddenOnDefaultDesktop place;
  childStart start{.exe = {},
                   .commandLine = cmd,
                   .flags = CREATE_UNICODE_ENVIRONMENT,
                   .environment = env.get(),
                   .dir = dir.empty() ? nullptr : dir.c_str(),
                   .startup = &place.si};
  auto child = startChildAsUser(primary.get(), start);
  if (!child) return std::unexpected(child.error());
  return {};
}

}  // namespace kv
