#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <tlhelp32.h>

#include <vector>

#include "base/env.h"
#include "base/files.h"
#include "base/hresult.h"
#include "base/log.h"
#include "base/text.h"
#include "base/winutil.h"
#include "upkeep/cleanup.h"
#include "upkeep/install.h"

namespace kv {
namespace {

std::wstring wpath(const std::filesystem::path& p) { return p.wstring(); }

result<void> copyBytes(HANDLE in, HANDLE out, const std::filesystem::path& from) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr))
      return fail(lastErr("ReadFile " + narrow(from.wstring())));
    if (got == 0) return {};
    for (DWORD at = 0; at < got;) {
      DWORD put = 0;
      if (!::WriteFile(out, buf.data() + at, got - at, &put, nullptr)) return fail(lastErr("WriteFile"));
      at += put;
    }
  }
}

}  // namespace

result<void> copyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::path part = to;
  part += L".part";
  uniqueHandle in(::CreateFileW(wpath(from).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in) return fail(lastErr("CreateFile " + narrow(from.wstring())));
  uniqueHandle out(
      ::CreateFileW(wpath(part).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out) return fail(lastErr("CreateFile " + narrow(part.wstring())));
  auto copied = copyBytes(in.get(), out.get(), from);
  if (copied && !::FlushFileBuffers(out.get())) copied = fail(lastErr("FlushFileBuffers"));
  out.reset();
  if (!copied) {
    ::DeleteFileW(wpath(part).c_str());
    return copied;
  }
  if (auto moved = replaceFile(part, to); !moved) {
    ::DeleteFileW(wpath(part).c_str());
    return moved;
  }
  return {};
}

bool askInstall(const std::string& title, const std::string& text) {
  std::wstring t = widen(title), body = widen(text);
  using taskDialogFn =
      HRESULT(WINAPI*)(HWND, HINSTANCE, PCWSTR, PCWSTR, PCWSTR, TASKDIALOG_COMMON_BUTTON_FLAGS, PCWSTR, int*);
  uniqueModule comctl(systemLibrary(L"comctl32.dll"));
  if (comctl) {
    auto td = reinterpret_cast<taskDialogFn>(reinterpret_cast<void*>(::GetProcAddress(comctl.get(), "TaskDialog")));
    int pressed = 0;
    if (td && SUCCEEDED(td(nullptr, nullptr, L"Kelvara", t.c_str(), body.c_str(), TDCBF_OK_BUTTON | TDCBF_CANCEL_BUTTON,
                           TD_INFORMATION_ICON, &pressed)))
      return pressed == IDOK;
  }
  std::wstring msg = t + L"\n\n" + body;
  return ::MessageBoxW(nullptr, msg.c_str(), L"Kelvara", MB_OKCANCEL | MB_ICONINFORMATION) == IDOK;
}

void showInstallError(const Error& e) {
  std::wstring msg = widen("Kelvara could not be installed: " + e.msg);
  ::MessageBoxW(nullptr, msg.c_str(), L"Kelvara", MB_OK | MB_ICONERROR);
}

std::filesystem::path startMenuShortcutPath() {
  std::string appData = envOr("APPDATA");
  if (appData.empty()) return {};
  return std::filesystem::path(widen(appData)) / L"Microsoft" / L"Windows" / L"Start Menu" / L"Programs" /
         L"Kelvara.lnk";
}

result<void> startMenuShortcut(const std::filesystem::path& target) {
  std::filesystem::path link = startMenuShortcutPath();
  if (link.empty()) return fail("APPDATA is not set");
  comApartment com(COINIT_APARTMENTTHREADED);
  // Already initialised here, in this mode or another, is fine.
  if (!com.usable()) return fail(hrErr("CoInitializeEx", static_cast<uint32_t>(com.code())));
  {
    comPtr<IShellLinkW> sl;
    HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, sl.putVoid());
    if (FAILED(hr)) return fail(hrErr("CoCreateInstance ShellLink", static_cast<uint32_t>(hr)));
    // A link without its target is no shortcut; the rest is only for show.
    hr = sl->SetPath(wpath(target).c_str());
    if (FAILED(hr)) return fail(hrErr("IShellLink::SetPath", static_cast<uint32_t>(hr)));
    (void)sl->SetWorkingDirectory(wpath(target.parent_path()).c_str());
    (void)sl->SetDescription(L"Kelvara");
    comPtr<IPersistFile> pf;
    hr = sl.as(IID_IPersistFile, pf);
    if (FAILED(hr)) return fail(hrErr("QueryInterface IPersistFile", static_cast<uint32_t>(hr)));
    std::error_code ec;
    std::filesystem::create_directories(link.parent_path(), ec);
    hr = pf->Save(wpath(link).c_str(), TRUE);
    if (FAILED(hr)) return fail(hrErr("IPersistFile::Save", static_cast<uint32_t>(hr)));
  }
  return {};
}

void endProcessesOf(const std::filesystem::path& target) {
  uniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) {
    logf("install: %s", lastErr("CreateToolhelp32Snapshot").msg.c_str());
    return;
  }
  const DWORD self = ::GetCurrentProcessId();
  std::vector<uniqueHandle> ended;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL more = ::Process32FirstW(snap.get(), &pe); more; more = ::Process32NextW(snap.get(), &pe)) {
    if (pe.th32ProcessID == self || pe.th32ProcessID == 0) continue;
    uniqueHandle h(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pe.th32ProcessID));
    if (!h) continue;
    auto image = processImageOf(h.get());
    if (!image) continue;
    // The image is checked on the handle that ends it: a reused id cannot
    // send the end to another program.
    if (!samePlace(std::filesystem::path(*image), target)) continue;
    if (::TerminateProcess(h.get(), 1))
      ended.push_back(std::move(h));
    else
      logf("install: pid %lu: %s", static_cast<unsigned long>(pe.th32ProcessID),
           lastErr("TerminateProcess").msg.c_str());
  }
  for (auto& h : ended) ::WaitForSingleObject(h.get(), 5000);
}

bool confirmUninstall() {
  return ::MessageBoxW(nullptr,
                       L"Remove Kelvara from this PC?\n\nIts settings, shared disks and the part that runs before "
                       L"sign-in are removed. Files you received stay in Downloads.",
                       L"Kelvara", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

}  // namespace kv
