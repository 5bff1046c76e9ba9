#include <windows.h>

#include <vector>

#include "base/text.h"
#include "base/username.h"
#include "base/winutil.h"

namespace kv {
namespace {

// The account name of the process's user as the system reports it.
std::string accountName(bool withDomain) {
  uniqueHandle token;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) {
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size ? size : 1);
    if (size && ::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
      auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
      wchar_t name[256], domain[256];
      DWORD nameLen = 256, domainLen = 256;
      SID_NAME_USE use;
      if (::LookupAccountSidW(nullptr, user->User.Sid, name, &nameLen, domain, &domainLen, &use)) {
        std::string n = narrow(std::wstring_view(name, nameLen));
        if (!withDomain) return n;
        return narrow(std::wstring_view(domain, domainLen)) + "\\" + n;
      }
    }
  }
  wchar_t env[256];
  DWORD n = ::GetEnvironmentVariableW(L"USERNAME", env, 256);
  return n > 0 && n < 256 ? narrow(std::wstring_view(env, n)) : std::string();
}

}  // namespace

std::string currentUserShort() { return accountName(false); }
std::string currentUserFull() { return accountName(true); }

}  // namespace kv
