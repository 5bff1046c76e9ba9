#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "appwindows/appsystem.h"
#include "appwindows/gamemode.h"
#include "appwindows/iconpng.h"
#include "base/listenowner.h"
#include "base/logonce.h"
#include "base/ascii.h"
#include "base/detached.h"
#include "base/hresult.h"
#include "base/log.h"
#include "base/powershell.h"
#include "base/process.h"
#include "base/quoted.h"
#include "base/text.h"
#include "base/winutil.h"

namespace kv {

namespace {

uniqueHandle openProcess(DWORD access, uint32_t pid) { return uniqueHandle(::OpenProcess(access, FALSE, pid)); }

std::string explorerPath() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetWindowsDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "C:\\Windows\\explorer.exe";
  return narrow(std::wstring_view(dir, n)) + "\\explorer.exe";
}

// Every process in the system's snapshot order; a snapshot that can't be
// taken is logged (once per cause) and lists none.
std::vector<processEntry> snapshotProcesses(onceLog& failures) {
  std::vector<processEntry> out;
  uniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) {
    failures.note("process list", "", lastErr("CreateToolhelp32Snapshot"));
    return out;
  }
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e)) {
    out.push_back({static_cast<uint32_t>(e.th32ProcessID), narrow(std::wstring_view(e.szExeFile))});
  }
  return out;
}

struct pixels {
  int w = 0, h = 0;
  std::string bgra;
};

// All rows of a bitmap as 32-bit blue, green, red, alpha, top row first.
result<pixels> bitmapPixels(HBITMAP bmp) {
  BITMAP bm{};
  if (!::GetObjectW(bmp, sizeof bm, &bm)) return fail(lastErr("GetObject"));
  if (bm.bmWidth <= 0 || bm.bmHeight <= 0) {
    return fail("GetObject: a bitmap of " + std::to_string(bm.bmWidth) + "x" + std::to_string(bm.bmHeight));
  }
  uniqueDC dc(::CreateCompatibleDC(nullptr));
  if (!dc) return fail(lastErr("CreateCompatibleDC"));
  pixels p{bm.bmWidth, bm.bmHeight, bitmapRows(dc.get(), bmp, bm.bmWidth, bm.bmHeight)};
  if (p.bgra.empty()) return fail(lastErr("GetDIBits"));
  return p;
}

// The un-premultiplied PNG of a shell bitmap.
result<std::string> bitmapPNG(HBITMAP bmp) {
  auto p = bitmapPixels(bmp);
  if (!p) return fail(p.error());
  return pngBase64(straightRGBAFromPremultiplied(p->bgra), p->w, p->h);
}

// An icon's colour bitmap with alpha, from its mask when it has none; ""
// for an icon without colours or over 256 pixels a side.
result<std::string> iconPNG(HICON icon) {
  ICONINFO ii{};
  if (!::GetIconInfo(icon, &ii)) return fail(lastErr("GetIconInfo"));
  uniqueBitmap colour(ii.hbmColor), maskBitmap(ii.hbmMask);
  if (!ii.hbmColor) return std::string();
  auto c = bitmapPixels(ii.hbmColor);
  if (!c) return fail(c.error());
  if (c->w > 256 || c->h > 256) return std::string();
  std::string maskBytes;
  if (ii.hbmMask) {
    // A mask that can't be read leaves the colours' own alpha.
    if (auto m = bitmapPixels(ii.hbmMask); m && m->w == c->w && m->h >= c->h) {
      maskBytes.resize(size_t(c->w) * c->h);
      for (size_t i = 0; i < maskBytes.size(); i++) maskBytes[i] = m->bgra[i * 4] != 0 ? 1 : 0;
    }
  }
  return pngBase64(straightRGBAFromIcon(c->bgra, maskBytes), c->w, c->h);
}

// Whether a failed GetFileVersionInfoSize only means that the file has no
// version resource.
bool noVersionResource(DWORD code) {
  return code == ERROR_SUCCESS || code == ERROR_RESOURCE_DATA_NOT_FOUND || code == ERROR_RESOURCE_TYPE_NOT_FOUND ||
         code == ERROR_RESOURCE_NAME_NOT_FOUND || code == ERROR_RESOURCE_LANG_NOT_FOUND;
}

// The shell's picture of a parsing name, on a thread with COM.
result<std::string> shellPicture(const std::string& name) {
  comPtr<IShellItemImageFactory> f;
  std::wstring wname = widen(name);
  if (HRESULT hr = ::SHCreateItemFromParsingName(wname.c_str(), nullptr, IID_IShellItemImageFactory, f.putVoid());
      FAILED(hr) || !f) {
    return fail(hrErr("SHCreateItemFromParsingName", uint32_t(FAILED(hr) ? hr : E_NOINTERFACE)));
  }
  uniqueBitmap bmp;
  if (HRESULT hr = f->GetImage(SIZE{256, 256}, SIIGBF_BIGGERSIZEOK | SIIGBF_ICONONLY, bmp.put()); FAILED(hr) || !bmp) {
    return fail(hrErr("IShellItemImageFactory::GetImage", uint32_t(FAILED(hr) ? hr : E_FAIL)));
  }
  return bitmapPNG(bmp.get());
}

std::string versionString(const std::vector<char>& block, const std::wstring& query) {
  void* p = nullptr;
  UINT n = 0;
  if (!::VerQueryValueW(block.data(), query.c_str(), &p, &n) || !p || n <= 1) return "";
  std::wstring_view v(static_cast<const wchar_t*>(p), std::min<UINT>(n, 4096));
  while (!v.empty() && v.back() == L'\0') v.remove_suffix(1);
  std::string s = narrow(v);
  auto b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::string readRegString(HKEY k, const wchar_t* name) {
  DWORD bytes = 0;
  if (::RegGetValueW(k, nullptr, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr, &bytes) !=
          ERROR_SUCCESS ||
      bytes == 0) {
    return "";
  }
  std::wstring buf(bytes / sizeof(wchar_t) + 1, L'\0');
  if (::RegGetValueW(k, nullptr, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buf.data(),
                     &bytes) != ERROR_SUCCESS) {
    return "";
  }
  buf.resize(wcsnlen(buf.c_str(), buf.size()));
  return narrow(buf);
}

class win32System final : public appSystem {
 public:
  std::vector<processEntry> processes() override { return snapshotProcesses(failures_); }

  bool inOwnSession(uint32_t pid) override {
    DWORD mine = 0, theirs = 0;
    return ::ProcessIdToSessionId(::GetCurrentProcessId(), &mine) && ::ProcessIdToSessionId(pid, &theirs) &&
           mine == theirs;
  }

  result<std::string> processImagePath(uint32_t pid) override { return processImage(pid); }

  result<void> terminate(uint32_t pid) override {
    auto h = openProcess(PROCESS_TERMINATE, pid);
    if (!h) return fail(lastErr("OpenProcess"));
    if (!::TerminateProcess(h.get(), 1)) return fail(lastErr("TerminateProcess"));
    return {};
  }

  result<std::string> exeDescription(const std::string& path) override {
    if (path.empty()) return std::string();
    std::wstring wpath = widen(path);
    DWORD ignored = 0;
    DWORD size = ::GetFileVersionInfoSizeW(wpath.c_str(), &ignored);
    if (size == 0) {
      if (DWORD code = ::GetLastError(); !noVersionResource(code)) {
        return fail("GetFileVersionInfoSize: " + winErr(code));
      }
      return std::string();
    }
    if (size > 4u << 20)
      return fail("GetFileVersionInfoSize: a version resource of " + std::to_string(size) + " bytes");
    std::vector<char> block(size);
    if (!::GetFileVersionInfoW(wpath.c_str(), 0, size, block.data())) return fail(lastErr("GetFileVersionInfo"));
    std::vector<std::wstring> translations;
    void* p = nullptr;
    UINT n = 0;
    if (::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &p, &n) && p && n >= 4) {
      auto* t = static_cast<const WORD*>(p);
      wchar_t hex[9];
      swprintf(hex, 9, L"%04x%04x", t[0], t[1]);
      translations.emplace_back(hex);
    }
    for (const wchar_t* t : {L"040904b0", L"040904e4", L"041f04b0", L"000004b0"}) translations.emplace_back(t);
    const std::string file = narrow(std::filesystem::path(wpath).stem().wstring());
    for (const auto& t : translations) {
      std::string v = versionString(block, L"\\StringFileInfo\\" + t + L"\\FileDescription");
      if (v.empty() || asciiLower(v) == asciiLower(file)) continue;
      return v;
    }
    return std::string();
  }

  result<std::string> fileIconPNG(const std::string& path) override {
    std::wstring wpath = widen(path);
    std::optional<Error> failed;
    for (int size : {256, 128, 64, 48, 32}) {
      uniqueIcon icon;
      UINT id = 0;
      ::SetLastError(ERROR_SUCCESS);
      UINT got = ::PrivateExtractIconsW(wpath.c_str(), 0, size, size, icon.put(), &id, 1, 0);
      if (got == 0xFFFFFFFF) {
        failed = lastErr("PrivateExtractIcons");
        continue;
      }
      if (got == 0 || !icon) continue;  // no icon in the file
      auto png = iconPNG(icon.get());
      if (!png) {
        failed = png.error();
      } else if (!png->empty()) {
        return png;
      }
    }
    if (failed) return fail(*failed);
    return std::string();
  }

  // COM runs on a thread of its own, apartment-threaded, so the caller's
  // own COM state (if any) never matters.
  result<std::string> shellIcon(const std::string& name) override {
    result<std::string> out = std::string();
    std::thread t([&] {
      comApartment com(COINIT_APARTMENTTHREADED);
      if (!com.ok()) {
        out = fail(hrErr("CoInitializeEx", uint32_t(com.code())));
        return;
      }
      out = shellPicture(name);
    });
    t.join();
    return out;
  }

  result<std::string> packageFamily(uint32_t pid) override {
    using fn = LONG(WINAPI*)(HANDLE, UINT32*, PWSTR);
    static fn get = reinterpret_cast<fn>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetPackageFamilyName")));
    if (!get) return std::string();  // a system without packages
    auto h = openProcess(PROCESS_QUERY_LIMITED_INFORMATION, pid);
    if (!h) return fail(lastErr("OpenProcess"));
    wchar_t buf[256];
    UINT32 n = 256;
    LONG rc = get(h.get(), &n, buf);
    if (rc == APPMODEL_ERROR_NO_PACKAGE) return std::string();
    if (rc != ERROR_SUCCESS) return fail("GetPackageFamilyName: " + winErr(DWORD(rc)));
    if (n == 0) return std::string();
    return narrow(std::wstring_view(buf, n - 1));
  }

  void revealInExplorer(const std::string& path) override {
    detachedSpec s;
    s.exe = explorerPath();
    s.rawArgs = "/select,\"" + path + "\"";
    s.hidden = false;
    if (auto r = startDetached(s); !r) logf("app: reveal %s: %s", logQuoted(path).c_str(), r.error().msg.c_str());
  }

  result<void> openThroughExplorer(const std::string& arg, bool hidden) override {
    detachedSpec s;
    s.exe = explorerPath();
    s.args = {arg};
    s.hidden = hidden;
    return startDetached(s);
  }

  result<std::string> queryStartApps() override {
    processSpec spec;
    spec.exe = powershellExe();
    spec.args = {"-NoProfile", "-Command",
                 "[Console]::OutputEncoding=[Text.Encoding]::UTF8; Get-StartApps | Select-Object Name,AppID | "
                 "ConvertTo-Json -Compress"};
    auto r = runProcess(spec, std::chrono::seconds(30));
    if (!r) return fail(r.error());
    if (r->timedOut) return fail("PowerShell took too long");
    if (r->exitCode != 0) return fail("PowerShell failed");
    return std::move(r->out);
  }

  result<std::vector<trayEntry>> trayEntries() override {
    uniqueHKey root;
    if (LONG rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Control Panel\\NotifyIconSettings", 0, KEY_ENUMERATE_SUB_KEYS,
                                  root.put());
        rc != ERROR_SUCCESS) {
      return fail("no notification-area settings: RegOpenKeyEx: " + winErr(DWORD(rc)));
    }
    std::vector<trayEntry> out;
    for (DWORD i = 0;; i++) {
      wchar_t name[256];
      DWORD len = 256;
      LONG rc = ::RegEnumKeyExW(root.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) {
        failures_.note("notification-area entry", std::to_string(i), Error("RegEnumKeyEx: " + winErr(DWORD(rc))));
        continue;
      }
      uniqueHKey sub;
      if (rc = ::RegOpenKeyExW(root.get(), name, 0, KEY_QUERY_VALUE, sub.put()); rc != ERROR_SUCCESS) {
        failures_.note("notification-area entry", logQuoted(narrow(std::wstring_view(name, len))),
                       Error("RegOpenKeyEx: " + winErr(DWORD(rc))));
        continue;
      }
      trayEntry e;
      e.executablePath = readRegString(sub.get(), L"ExecutablePath");
      e.initialTooltip = readRegString(sub.get(), L"InitialTooltip");
      DWORD v = 0, vb = sizeof v;
      if (::RegGetValueW(sub.get(), nullptr, L"IsPromoted", RRF_RT_REG_DWORD, nullptr, &v, &vb) == ERROR_SUCCESS)
        e.isPromoted = v;
      out.push_back(std::move(e));
    }
    return out;
  }

  void setBelowNormalPriority(bool below) override {
    if (!::SetPriorityClass(::GetCurrentProcess(), below ? BELOW_NORMAL_PRIORITY_CLASS : ABOVE_NORMAL_PRIORITY_CLASS))
      logf("app: priority: %s", lastErr("SetPriorityClass").msg.c_str());
  }

 private:
  onceLog failures_{"app: ", 64};
};

class win32GameDetector final : public gameDetector {
 public:
  explicit win32GameDetector(windowScanner& scanner) : scanner_(scanner) {}

  result<int> queryUserNotificationState() override {
    using fn = HRESULT(WINAPI*)(int*);
    static fn q = [] {
      HMODULE shell = systemLibrary(L"shell32.dll");
      return shell ? reinterpret_cast<fn>(
                         reinterpret_cast<void*>(::GetProcAddress(shell, "SHQueryUserNotificationState")))
                   : nullptr;
    }();
    if (!q) return fail("SHQueryUserNotificationState is missing");
    int s = 0;
    if (HRESULT hr = q(&s); FAILED(hr)) return fail(hrErr("SHQueryUserNotificationState", uint32_t(hr)));
    return s;
  }

  std::set<std::string> runningProcessNames() override {
    std::set<std::string> out;
    for (auto& p : snapshotProcesses(failures_)) out.insert(asciiLower(p.exe));
    return out;
  }

  std::optional<std::string> foregroundCoversMonitor() override {
    HWND fg = ::GetForegroundWindow();
    if (!fg) return std::nullopt;
    std::string exe = scanner_.windowProcess(static_cast<hwnd_t>(reinterpret_cast<uintptr_t>(fg)));
    if (exe.empty() || exe.starts_with("tesmora") || exe.starts_with("kelvara") || exe == "explorer.exe")
      return std::nullopt;
    RECT r{};
    if (!::GetWindowRect(fg, &r)) return std::nullopt;
    HMONITOR m = ::MonitorFromWindow(fg, MONITOR_DEFAULTTONEAREST);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (!m || !::GetMonitorInfoW(m, &mi)) return std::nullopt;
    const RECT& mr = mi.rcMonitor;
    if (r.left <= mr.left && r.top <= mr.top && r.right >= mr.right && r.bottom >= mr.bottom) return exe;
    return std::nullopt;
  }

 private:
  windowScanner& scanner_;
  onceLog failures_{"app: ", 64};
};

}  // namespace

std::unique_ptr<appSystem> systemAppSystem() { return std::make_unique<win32System>(); }
std::unique_ptr<gameDetector> systemGameDetector(windowScanner& scanner) {
  return std::make_unique<win32GameDetector>(scanner);
}

}  // namespace kv
