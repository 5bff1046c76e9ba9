// The WebView2 runtime's install facts from the registry and the disk. The
// runtime's updater is a 32-bit program, so the machine's keys are read in
// the 32-bit view of the registry.
#include <windows.h>

#include "base/text.h"
#include "base/winutil.h"
#include "panel/webviewruntime.h"

namespace kv {
namespace {

class registryWebViewFacts final : public webViewFacts {
 public:
  std::optional<std::string> installFolder(webViewScope scope) override {
    return readString(scope, webViewClientState, L"EBWebView");
  }
  std::optional<std::string> installedVersion(webViewScope scope) override {
    return readString(scope, webViewClients, L"pv");
  }

  std::vector<std::string> folders(const std::string& dir) override {
    std::vector<std::string> out;
    WIN32_FIND_DATAW fd;
    uniqueFind h(::FindFirstFileExW(widen(dir + "\\*").c_str(), FindExInfoBasic, &fd, FindExSearchLimitToDirectories,
                                    nullptr, 0));
    if (!h) return out;
    do {
      // A link could lead anywhere: only real folders count.
      if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        out.push_back(narrow(fd.cFileName));
    } while (::FindNextFileW(h.get(), &fd));
    return out;
  }

  bool isFile(const std::string& path) override {
    DWORD a = ::GetFileAttributesW(widen(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
  }

 private:
  static std::optional<std::string> readString(webViewScope scope, const char* key, const wchar_t* name) {
    HKEY root = scope == webViewScope::machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    std::wstring path =
        widen(std::string(scope == webViewScope::machine ? "SOFTWARE\\" : "Software\\") + key + webViewRuntimeId);
    uniqueHKey k;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, k.put()) != ERROR_SUCCESS)
      return std::nullopt;
    wchar_t buf[1024];
    DWORD size = sizeof buf;
    if (::RegGetValueW(k.get(), nullptr, name, RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS)
      return std::nullopt;
    return narrow(buf);
  }
};

}  // namespace

std::unique_ptr<webViewFacts> systemWebViewFacts() { return std::make_unique<registryWebViewFacts>(); }

}  // namespace kv
