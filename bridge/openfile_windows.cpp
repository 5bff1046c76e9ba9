// Windows: programs started visibly on the user's desktop, the Desktop
// folder from the shell, and the --shell-open mode through ShellExecuteExW.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>

#include "base/detached.h"
#include "base/text.h"
#include "base/winutil.h"
#include "bridge/openfile.h"

namespace kv {

namespace {

std::string folderOf(UINT (*get)(LPWSTR, UINT), const char* fallback) {
  wchar_t buf[MAX_PATH + 1];
  UINT n = get(buf, MAX_PATH);
  if (n == 0 || n > MAX_PATH) return fallback;
  return narrow(std::wstring_view(buf, n));
}

UINT systemDirW(LPWSTR b, UINT n) { return ::GetSystemDirectoryW(b, n); }
UINT windowsDirW(LPWSTR b, UINT n) { return ::GetWindowsDirectoryW(b, n); }

class winDesktop final : public openSystem {
 public:
  result<void> start(const launchPlan& plan) override {
    // A console program started from the agent, which has no console, gets a
    // console window of its own.
    detachedSpec spec;
    spec.exe = plan.program;
    spec.args = plan.args;
    if (!plan.rawArgs.empty()) spec.rawArgs = plan.rawArgs;
    spec.hidden = false;
    if (!plan.dir.empty()) spec.dir = plan.dir;
    return startDetached(spec);
  }
  result<std::string> desktopFolder() override {
    coTaskPtr<wchar_t> p;
    HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_Desktop, 0, nullptr, p.put());
    if (FAILED(hr) || !p) return fail(hrErr("desktop folder", hr));
    return narrow(std::wstring_view(p.get()));
  }
  std::string systemDir() override { return folderOf(systemDirW, "C:\\Windows\\System32"); }
  std::string windowsDir() override { return folderOf(windowsDirW, "C:\\Windows"); }
};

}  // namespace

std::shared_ptr<openSystem> systemOpener() { return std::make_shared<winDesktop>(); }

int runShellOpen(const std::string& path) {
  comApartment com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::wstring file = widen(path);
  std::wstring dir = file;
  if (auto slash = dir.find_last_of(L"\\/"); slash != std::wstring::npos) dir.resize(slash);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpDirectory = dir.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!::ShellExecuteExW(&info)) {
    std::fprintf(stderr, "open file: %s\n", winErr(::GetLastError()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace kv
