#include "base/winutil.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kv {
namespace {

bool isOpen(HANDLE h) {
  DWORD flags;
  return ::GetHandleInformation(h, &flags);
}

TEST(WinUtil, UniqueHandleClosesOnEveryPath) {
  HANDLE raw = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    uniqueHandle h(raw);
    uniqueHandle moved = std::move(h);
    EXPECT_FALSE(h);
    EXPECT_TRUE(moved);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  // INVALID_HANDLE_VALUE is "no handle", as CreateFileW returns it.
  uniqueHandle bad(::CreateFileW(L"Z:\\kv\\no\\such\\file", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(bad);

  uniqueHandle out;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), out.put(), 0,
                                FALSE, DUPLICATE_SAME_ACCESS));
  HANDLE dup = out.get();
  EXPECT_TRUE(isOpen(dup));
  out.put();  // taking the slot again closes what it held
  EXPECT_FALSE(isOpen(dup));
}

TEST(WinUtil, UniqueHKeyOpensAndCloses) {
  uniqueHKey key;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, key.put()), ERROR_SUCCESS);
  EXPECT_TRUE(key);
  key.reset();
  EXPECT_FALSE(key);
}

// Each owner gives back what it holds when it goes: GDI objects and DCs are
// gone from GDI's table, windows from the window list.
TEST(WinUtil, GdiAndWindowOwnersCloseWhatTheyHold) {
  HBITMAP bmp = ::CreateBitmap(4, 4, 1, 32, nullptr);
  HBRUSH brush = ::CreateSolidBrush(RGB(1, 2, 3));
  HDC mem = ::CreateCompatibleDC(nullptr);
  ASSERT_TRUE(bmp && brush && mem);
  {
    uniqueBitmap b(bmp);
    uniqueGdi<HBRUSH> br(brush);
    uniqueDC dc(mem);
    EXPECT_EQ(::GetObjectType(bmp), static_cast<DWORD>(OBJ_BITMAP));
    EXPECT_EQ(::GetObjectType(mem), static_cast<DWORD>(OBJ_MEMDC));
  }
  EXPECT_EQ(::GetObjectType(bmp), 0u);
  EXPECT_EQ(::GetObjectType(brush), 0u);
  EXPECT_EQ(::GetObjectType(mem), 0u);

  uniqueScreenDC screen(::GetDC(nullptr));
  EXPECT_TRUE(screen);

  HWND raw = ::CreateWindowExW(0, L"STATIC", L"kv-owner", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(raw);
  { uniqueWindow w(raw); }
  EXPECT_FALSE(::IsWindow(raw));

  BYTE andPlane[128], xorPlane[128] = {};
  memset(andPlane, 0xFF, sizeof andPlane);
  uniqueCursor cursor(::CreateCursor(::GetModuleHandleW(nullptr), 0, 0, 32, 32, andPlane, xorPlane));
  EXPECT_TRUE(cursor);
  cursor.reset();
  EXPECT_FALSE(cursor);

  // Memory the system allocated for us: freed through its own allocator.
  coTaskPtr<wchar_t> task(static_cast<wchar_t*>(::CoTaskMemAlloc(16)));
  localPtr<wchar_t> local(static_cast<wchar_t*>(::LocalAlloc(LMEM_FIXED, 16)));
  uniqueGlobal global(::GlobalAlloc(GHND, 16));
  EXPECT_TRUE(task && local && global);
}

// A child that cannot start gives the system's code, and nothing is left open.
TEST(WinUtil, StartChildGivesTheSystemsCode) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  childStart s{
      .exe = L"Z:\\kv\\no\\such\\program.exe", .commandLine = L"\"Z:\\kv\\no\\such\\program.exe\"", .startup = &si};
  auto c = startChild(s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error() == ERROR_FILE_NOT_FOUND || c.error() == ERROR_PATH_NOT_FOUND) << c.error();

  wchar_t cmd[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(cmd, MAX_PATH), 0u);
  childStart ok{.exe = std::wstring(cmd) + L"\\cmd.exe",
                .commandLine = L"cmd.exe /c exit 7",
                .flags = CREATE_NO_WINDOW,
                .startup = &si};
  auto child = startChild(ok);
  ASSERT_TRUE(child) << winErr(child.error());
  EXPECT_NE(child->pid, 0u);
  ASSERT_EQ(::WaitForSingleObject(child->process.get(), 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(::GetExitCodeProcess(child->process.get(), &code));
  EXPECT_EQ(code, 7u);
}

// A start as a token's user: the child runs, and a failure names the step.
TEST(WinUtil, StartChildAsUserNamesItsFailure) {
  uniqueHandle own, primary;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_ALL_ACCESS, own.put()));
  ASSERT_TRUE(
      ::DuplicateTokenEx(own.get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary, primary.put()));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  childStart missing{.exe = {}, .commandLine = L"\"Z:\\kv\\no\\such\\program.exe\"", .startup = &si};
  auto bad = startChildAsUser(primary.get(), missing);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().what().starts_with("CreateProcessAsUser: ")) << bad.error().what();

  wchar_t cmd[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(cmd, MAX_PATH), 0u);
  std::wstring line = L"\"" + std::wstring(cmd) + L"\\cmd.exe\" /c exit 5";
  childStart ok{.exe = {}, .commandLine = line, .flags = CREATE_NO_WINDOW, .startup = &si};
  auto child = startChildAsUser(primary.get(), ok);
  ASSERT_TRUE(child) << child.error().what();
  ASSERT_EQ(::WaitForSingleObject(child->process.get(), 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(::GetExitCodeProcess(child->process.get(), &code));
  EXPECT_EQ(code, 5u);
}

constexpr GUID otherIid = {0x1b2c3d4e, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// A COM object that counts its references.
struct counted : IUnknown {
  ULONG refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!IsEqualIID(iid, __uuidof(IUnknown))) return *out = nullptr, E_NOINTERFACE;
    AddRef();
    *out = this;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

TEST(WinUtil, ComPtrCountsReferences) {
  counted obj;
  {
    auto a = comPtr<counted>::attach(&obj);
    EXPECT_EQ(obj.refs, 1u);
    comPtr<counted> b = a;
    EXPECT_EQ(obj.refs, 2u);
    comPtr<IUnknown> u;
    EXPECT_EQ(a.as(__uuidof(IUnknown), u), S_OK);
    EXPECT_EQ(obj.refs, 3u);
    comPtr<IUnknown> none;
    EXPECT_EQ(a.as(otherIid, none), E_NOINTERFACE);
    comPtr<counted> c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(obj.refs, 3u);
  }
  EXPECT_EQ(obj.refs, 0u);
}

TEST(WinUtil, ErrorTexts) {
  EXPECT_EQ(hrErr("create the view", static_cast<HRESULT>(0x80070005)), "create the view (0x80070005)");
  EXPECT_EQ(hrErr("x", S_OK), "x (0x00000000)");
  std::string denied = winErr(ERROR_ACCESS_DENIED);
  // Wine and Windows word it differently; both give one trimmed sentence.
  EXPECT_NE(denied.find("denied."), std::string::npos) << denied;
  EXPECT_EQ(denied.find_first_of("\r\n"), std::string::npos) << denied;
  EXPECT_EQ(winErr(0x2FFFFFFF), "Windows error 805306367.");
  ::SetLastError(ERROR_FILE_NOT_FOUND);
  auto e = lastErr("open settings");
  EXPECT_TRUE(e.msg.starts_with("open settings: ")) << e.msg;
  EXPECT_EQ(e.msg.back(), '.');
}

// A system library comes from System32 only: a file of that name in the
// program's or the current folder is never it, and a name with a path in
// it is refused.
TEST(WinUtil, SystemLibrariesComeFromSystem32Only) {
  uniqueModule k(systemLibrary(L"version.dll"));
  ASSERT_TRUE(k);
  wchar_t got[MAX_PATH], sys[MAX_PATH];
  ASSERT_NE(::GetModuleFileNameW(k.get(), got, MAX_PATH), 0u);
  UINT n = ::GetSystemDirectoryW(sys, MAX_PATH);
  EXPECT_EQ(_wcsnicmp(got, sys, n), 0) << "loaded from outside System32";
  for (const wchar_t* bad : {L"", L"..\\version.dll", L"C:\\x\\version.dll", L"sub/version.dll", L"c:version.dll"}) {
    ::SetLastError(0);
    EXPECT_EQ(systemLibrary(bad), nullptr);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_EQ(systemLibrary(L"kv-no-such-library.dll"), nullptr);
}

}  // namespace
}  // namespace kv
