// Win32 ownership and error texts. Windows-only: include it from
// _windows.cpp files, never from a portable header.
#pragma once

#ifndef _WIN32
#error "winutil.h is for the Windows build only"
#endif

#include <windows.h>
#include <objbase.h>
#include <unknwn.h>
#include <userenv.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/hresult.h"
#include "base/rect.h"

namespace kv {

// One owner for one Win32 resource; closes it on every path.
template <class T, class Traits>
class uniqueResource {
 public:
  uniqueResource() = default;
  explicit uniqueResource(T v) : v_(v) {}
  uniqueResource(const uniqueResource&) = delete;
  uniqueResource& operator=(const uniqueResource&) = delete;
  uniqueResource(uniqueResource&& o) noexcept : v_(o.release()) {}
  uniqueResource& operator=(uniqueResource&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~uniqueResource() { reset(); }

  T get() const { return v_; }
  explicit operator bool() const { return Traits::valid(v_); }
  T release() { return std::exchange(v_, Traits::empty()); }
  void reset(T v = Traits::empty()) {
    if (Traits::valid(v_)) Traits::close(v_);
    v_ = v;
  }
  // For out-parameters: closes what is held and hands out the slot.
  T* put() {
    reset();
    return &v_;
  }

 private:
  T v_ = Traits::empty();
};

struct handleTraits {
  static HANDLE empty() { return nullptr; }
  // Win32 uses both nulls and INVALID_HANDLE_VALUE for "no handle".
  static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { ::CloseHandle(h); }
};
struct hkeyTraits {
  static HKEY empty() { return nullptr; }
  static bool valid(HKEY k) { return k != nullptr; }
  static void close(HKEY k) { ::RegCloseKey(k); }
};

// A search from FindFirstFile(Ex), whose "none" is INVALID_HANDLE_VALUE.
struct findTraits {
  static HANDLE empty() { return INVALID_HANDLE_VALUE; }
  static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { ::FindClose(h); }
};

// Resources whose "none" is a null of type T, closed by one call.
template <class T, auto Close>
struct nullTraits {
  static T empty() { return nullptr; }
  static bool valid(T v) { return v != nullptr; }
  static void close(T v) { Close(v); }
};

inline void releaseScreenDC(HDC d) { ::ReleaseDC(nullptr, d); }
inline void deleteDC(HDC d) { ::DeleteDC(d); }
inline void deleteGdi(HGDIOBJ o) { ::DeleteObject(o); }
inline void destroyIcon(HICON i) { ::DestroyIcon(i); }
inline void destroyCursor(HCURSOR c) { ::DestroyCursor(c); }
inline void destroyWindow(HWND w) { ::DestroyWindow(w); }
inline void freeLibrary(HMODULE m) { ::FreeLibrary(m); }
inline void freeGlobal(HGLOBAL g) { ::GlobalFree(g); }
inline void freeLocal(void* p) { ::LocalFree(p); }
inline void freeCoTask(void* p) { ::CoTaskMemFree(p); }
inline void closeService(SC_HANDLE h) { ::CloseServiceHandle(h); }
inline void closeDesktop(HDESK d) { ::CloseDesktop(d); }
inline void destroyEnvironmentBlock(void* e) { ::DestroyEnvironmentBlock(e); }

using uniqueHandle = uniqueResource<HANDLE, handleTraits>;
using uniqueHKey = uniqueResource<HKEY, hkeyTraits>;
using uniqueFind = uniqueResource<HANDLE, findTraits>;
// Closes a handle now, for callers that must know the close worked (a file
// whose last writes land on close); false with GetLastError set when not.
inline bool closeNow(uniqueHandle& h) { return !h || ::CloseHandle(h.release()) != 0; }
// A DC from GetDC(nullptr) (the whole screen).
using uniqueScreenDC = uniqueResource<HDC, nullTraits<HDC, releaseScreenDC>>;
// A DC from CreateCompatibleDC / CreateDC.
using uniqueDC = uniqueResource<HDC, nullTraits<HDC, deleteDC>>;
// A GDI object (bitmap, brush, pen, font, region).
template <class T>
using uniqueGdi = uniqueResource<T, nullTraits<T, deleteGdi>>;
using uniqueBitmap = uniqueGdi<HBITMAP>;
using uniqueIcon = uniqueResource<HICON, nullTraits<HICON, destroyIcon>>;
// A cursor from CreateCursor / CreateIconIndirect (never a shared LoadCursor one).
using uniqueCursor = uniqueResource<HCURSOR, nullTraits<HCURSOR, destroyCursor>>;
using uniqueWindow = uniqueResource<HWND, nullTraits<HWND, destroyWindow>>;
using uniqueModule = uniqueResource<HMODULE, nullTraits<HMODULE, freeLibrary>>;
using uniqueGlobal = uniqueResource<HGLOBAL, nullTraits<HGLOBAL, freeGlobal>>;
using uniqueService = uniqueResource<SC_HANDLE, nullTraits<SC_HANDLE, closeService>>;
// A desktop from OpenDesktop / OpenInputDesktop (never GetThreadDesktop's).
using uniqueDesktop = uniqueResource<HDESK, nullTraits<HDESK, closeDesktop>>;
// A user's environment from CreateEnvironmentBlock (links userenv).
using uniqueEnvBlock = uniqueResource<void*, nullTraits<void*, destroyEnvironmentBlock>>;
// Memory the system allocated with LocalAlloc / CoTaskMemAlloc for us to free.
template <class T>
using localPtr = uniqueResource<T*, nullTraits<T*, freeLocal>>;
template <class T>
using coTaskPtr = uniqueResource<T*, nullTraits<T*, freeCoTask>>;

// A counted reference to a COM object.
template <class T>
class comPtr {
 public:
  comPtr() = default;
  comPtr(std::nullptr_t) {}
  // Takes over a reference the caller already owns.
  static comPtr attach(T* p) {
    comPtr c;
    c.p_ = p;
    return c;
  }
  comPtr(const comPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  comPtr(comPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  comPtr& operator=(comPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~comPtr() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (auto p = std::exchange(p_, nullptr)) p->Release();
  }
  T* detach() { return std::exchange(p_, nullptr); }
  // For functions that hand out a new reference (T** out-parameters).
  T** put() {
    reset();
    return &p_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  // QueryInterface into another pointer.
  template <class U>
  HRESULT as(REFIID iid, comPtr<U>& out) const {
    return p_ ? p_->QueryInterface(iid, out.putVoid()) : E_POINTER;
  }

 private:
  T* p_ = nullptr;
};

// QueryInterface of an object of our own that offers IUnknown and one
// interface: itself, with a new reference, or E_NOINTERFACE.
template <class I>
HRESULT answerQueryInterface(I* self, REFIID offered, REFIID asked, void** out) {
  if (!out) return E_POINTER;
  if (IsEqualIID(asked, IID_IUnknown) || IsEqualIID(asked, offered)) {
    *out = self;
    self->AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

// COM on this thread for as long as the owner lives: CoInitializeEx when
// made, CoUninitialize when it goes if (and only if) that call succeeded.
// Interfaces got under it must be released first.
class comApartment {
 public:
  explicit comApartment(DWORD mode) : hr_(::CoInitializeEx(nullptr, mode)) {}
  ~comApartment() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  comApartment(const comApartment&) = delete;
  comApartment& operator=(const comApartment&) = delete;

  bool ok() const { return SUCCEEDED(hr_); }
  // Started here, or already started on this thread in the other mode
  // (RPC_E_CHANGED_MODE): either way COM calls work.
  bool usable() const { return ok() || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT code() const { return hr_; }

 private:
  HRESULT hr_;
};

// A window handle as portable code carries it (a plain integer), and back.
inline HWND hwndOf(uint64_t w) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(w)); }
inline uint64_t handleOf(HWND w) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(w)); }
inline winRect rectOf(const RECT& r) { return winRect{r.left, r.top, r.right, r.bottom}; }

// The system's text for a Win32 error code as a sentence ("Access is denied."),
// or "Windows error 1234." when it has none.
std::string winErr(DWORD code);

// "step: <text of GetLastError()>".
Error lastErr(std::string_view step);
// "step: <text of code>", for calls that return their code (the registry's
// LSTATUS, the IP helper's DWORD) instead of setting GetLastError().
Error codeErr(std::string_view step, DWORD code);

// A system library loaded at run time from System32 alone (never the
// program's folder, the current folder or the search path), with what it
// loads in turn from there too; null with GetLastError() set when it is not
// there. The one way this program loads a system library by name.
HMODULE systemLibrary(const wchar_t* name);

// A child process just started, its handles owned.
struct startedChild {
  uniqueHandle process, thread;
  DWORD pid = 0;
};

// How CreateProcessW (or CreateProcessAsUserW) is asked to start a child.
struct childStart {
  std::wstring exe;  // empty: the first word of the command line
  std::wstring commandLine;
  DWORD flags = 0;
  bool inheritHandles = false;
  void* environment = nullptr;      // a block, or our own environment
  const wchar_t* dir = nullptr;     // or our own folder
  STARTUPINFOW* startup = nullptr;  // required (a STARTUPINFOEXW's StartupInfo for extended ones)
  // A primary token: the child runs as its user, in its session. None: as us.
  HANDLE token = nullptr;
};

// A child's start-up facts for a hidden window on the interactive desktop
// ("winsta0\\default"), as a process started into a session needs them.
// It points into itself, so it stays where it was made.
struct hiddenOnDefaultDesktop {
  wchar_t desktop[16] = L"winsta0\\default";
  STARTUPINFOW si{};
  hiddenOnDefaultDesktop() {
    si.cb = sizeof si;
    si.lpDesktop = desktop;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  hiddenOnDefaultDesktop(const hiddenOnDefaultDesktop&) = delete;
  hiddenOnDefaultDesktop& operator=(const hiddenOnDefaultDesktop&) = delete;
};

// Starts a child; on failure the system's code (GetLastError()).
std::expected<startedChild, DWORD> startChild(childStart& s);
// Starts a child as the user of `token`; a failure reads
// "CreateProcessAsUser: <the system's text>".
result<startedChild> startChildAsUser(HANDLE token, childStart& s);

// The full path of the program a process runs, read on a handle opened with
// at least PROCESS_QUERY_LIMITED_INFORMATION; a failure reads
// "QueryFullProcessImageName: <the system's text>".
result<std::wstring> processImageOf(HANDLE process);

// The first `rows` rows of a bitmap as 32-bit blue, green, red, alpha pixels,
// top row first, read through `dc`; empty when the read fails.
std::string bitmapRows(HDC dc, HBITMAP bmp, int width, int rows);

}  // namespace kv
