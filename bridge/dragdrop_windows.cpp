// Windows: OLE drag and drop between our own small windows and the user's
// apps. A drop is a real DoDragDrop started from a nearly invisible window
// of ours under an injected button press; a catch is a nearly invisible drop
// target put under the cursor while the user's app drags. Both take one
// process-wide lock, so they never overlap, and run wholly on the calling
// thread, which OLE, the window and its message loop need.
#include <windows.h>
#include <ole2.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/hresult.h"
#include "base/log.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/threadsafety.h"
#include "base/winutil.h"
#include "bridge/dragdrop.h"
#include "bridge/draginject.h"
#include "bridge/filedata_windows.h"

namespace kv {

namespace {

using namespace std::chrono_literals;

constexpr auto startDeadline = 600ms;
constexpr auto loopDeadline = 6s;
constexpr auto catchTime = 450ms;
constexpr auto catchDrain = 400ms;
constexpr int catchNudges = 12;
constexpr UINT pathLimit = 10000;
const char* const notStarted = "drag did not start";

// One drop or catch at a time in the whole process.
std::mutex& dropLock() {
  static std::mutex m;
  return m;
}
std::atomic<bool> dragRunning{false};

using uniquePidl = uniqueResource<PIDLIST_ABSOLUTE, nullTraits<PIDLIST_ABSOLUTE, ::ILFree>>;

// OLE for the calling thread, for as long as this lives.
class oleScope {
 public:
  oleScope() : hr_(::OleInitialize(nullptr)) {}
  ~oleScope() {
    if (ok()) ::OleUninitialize();
  }
  bool ok() const { return hr_ == S_OK || hr_ == S_FALSE; }
  HRESULT code() const { return hr_; }

 private:
  HRESULT hr_;
};

// Sets the flag for as long as it lives.
class runningFlag {
 public:
  runningFlag() { dragRunning = true; }
  ~runningFlag() { dragRunning = false; }
};

// Our COM objects live as long as the process: their count is kept, as COM
// asks, but reaching zero frees nothing.
class staticCount {
 public:
  ULONG addRef() { return ++n_; }
  ULONG release() { return --n_; }

 private:
  std::atomic<ULONG> n_{1};
};

// ---- Drops.

// The drag in progress, for the window procedure and the drop source.
struct dragRun {
  IDataObject* data = nullptr;  // borrowed from oleDrop; null outside a drag
  HRESULT result = 0;
  DWORD effect = 0;
  std::atomic<int> checks{0};
  dragSignals* signals = nullptr;
};
dragRun current;

class dropSource final : public IDropSource {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return answerQueryInterface(static_cast<IDropSource*>(this), IID_IDropSource, iid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return count_.addRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return count_.release(); }
  // The physical button is never looked at: only the injector ends the drag.
  HRESULT STDMETHODCALLTYPE QueryContinueDrag(BOOL escape, DWORD) override {
    current.checks++;
    if (escape) return DRAGDROP_S_CANCEL;
    if (current.signals && current.signals->dropNow) return DRAGDROP_S_DROP;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GiveFeedback(DWORD effect) override {
    if (current.signals)
      current.signals->accepted = (effect & (DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK)) != 0;
    return DRAGDROP_S_USEDEFAULTCURSORS;
  }

 private:
  staticCount count_;
};
dropSource source;

LRESULT CALLBACK dragWindowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_MOUSEACTIVATE) return MA_NOACTIVATE;
  if (msg == WM_LBUTTONDOWN && current.data) {
    ::ShowWindow(w, SW_HIDE);
    current.signals->started.close();
    DWORD effect = 0;
    HRESULT hr = ::DoDragDrop(current.data, &source, DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK, &effect);
    current.result = hr;
    current.effect = effect;
    logf("drop: drag ended 0x%x after %d checks", static_cast<unsigned>(hr), current.checks.load());
    current.data = nullptr;
    ::PostQuitMessage(0);
    return 0;
  }
  return ::DefWindowProcW(w, msg, wp, lp);
}

// A window class with only its size, procedure and name.
void registerClassOnce(std::once_flag& once, const wchar_t* name, WNDPROC proc) {
  std::call_once(once, [&] {
    WNDCLASSEXW c{};
    c.cbSize = sizeof(c);
    c.lpfnWndProc = proc;
    c.lpszClassName = name;
    // Without the class the window that needs it fails, and says so.
    if (!::RegisterClassExW(&c)) logf("drop: %s", lastErr("RegisterClassEx " + narrow(name)).msg.c_str());
  });
}

// A 1-in-255 opaque topmost popup that never activates: it still takes the
// injected press, and the user does not see it. The error names the step.
result<uniqueWindow> faintWindow(const wchar_t* cls, int x, int y, int size) {
  uniqueWindow w(::CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, cls, L"",
                                   WS_POPUP, x, y, size, size, nullptr, nullptr, nullptr, nullptr));
  if (!w) return fail(lastErr("CreateWindowEx " + narrow(cls)));
  // A window left opaque still works; only the user sees it.
  if (!::SetLayeredWindowAttributes(w.get(), 0, 1, LWA_ALPHA))
    logf("drop: %s", lastErr("SetLayeredWindowAttributes").msg.c_str());
  return w;
}

// Wakes the window's message loop every `ms` to look at its deadlines; a
// loop without it still ends at the next message.
void wakeEvery(HWND w, UINT ms) {
  if (!::SetTimer(w, 1, ms, nullptr)) logf("drop: %s", lastErr("SetTimer").msg.c_str());
}

class systemInput final : public dragInput {
 public:
  void setCursorPos(int32_t x, int32_t y) override { ::SetCursorPos(x, y); }
  void mouse(uint32_t flags) override { ::mouse_event(flags, 0, 0, 0, 0); }
  void escape(bool up) override { ::keybd_event(VK_ESCAPE, 0, up ? KEYEVENTF_KEYUP : 0, 0); }
};

result<void> dragFrom(IDataObject* data, size_t count, int32_t x, int32_t y, Clock& clock) {
  static std::once_flag once;
  registerClassOnce(once, L"TesmoraDrag", dragWindowProc);
  auto made = faintWindow(L"TesmoraDrag", x - 20, y - 20, 40);
  if (!made) {
    logf("drop: %s", made.error().msg.c_str());
    return fail("drag window");
  }
  uniqueWindow w = std::move(*made);
  runningFlag running;
  ::ShowWindow(w.get(), SW_SHOWNOACTIVATE);
  wakeEvery(w.get(), 250);

  dragSignals signals;
  current.data = data;
  current.result = 0;
  current.effect = 0;
  current.signals = &signals;
  systemInput input;
  std::jthread injector([&] { injectDrag(input, signals, x, y, clock); });
  // The injector ends before the flag is cleared and the window goes.
  scopeExit stopInjector([&] {
    signals.stop.close();
    injector.join();
    current.data = nullptr;
    current.signals = nullptr;
  });

  auto start = std::chrono::steady_clock::now();
  MSG m;
  for (;;) {
    auto passed = std::chrono::steady_clock::now() - start;
    if (passed > loopDeadline) break;
    if (passed > startDeadline && !signals.started.closed()) {
      logf("drop: the drag did not start");
      current.data = nullptr;
      return fail(notStarted);
    }
    BOOL r = ::GetMessageW(&m, nullptr, 0, 0);
    if (r == 0) break;
    if (r < 0) {
      logf("drop: message loop: %s", lastErr("GetMessageW").msg.c_str());
      break;
    }
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
  logf("drop: %d item(s) at %d,%d → result 0x%x, effect %d", static_cast<int>(count), x, y,
       static_cast<unsigned>(current.result), static_cast<int>(current.effect));
  if (current.result == DRAGDROP_S_DROP && current.effect != 0) return {};
  return fail(hrErr("not dropped", static_cast<uint32_t>(current.result)));
}

// The point is on the window, or on another top-level window of its process.
bool dropPointOn(HWND target, int32_t x, int32_t y) {
  HWND at = ::WindowFromPoint(POINT{x, y});
  HWND root = at ? ::GetAncestor(at, GA_ROOT) : nullptr;
  if (root == target && root) return true;
  if (!root) return false;
  DWORD a = 0, b = 0;
  ::GetWindowThreadProcessId(root, &a);
  ::GetWindowThreadProcessId(target, &b);
  return a != 0 && a == b;
}

// ---- Catching a drag.

std::mutex catchMu;
bool caughtEntered KV_GUARDED_BY(catchMu) = false;
std::vector<std::string> caughtPaths KV_GUARDED_BY(catchMu);

std::vector<std::string> hdropPaths(IDataObject* data) {
  std::vector<std::string> out;
  if (!data) return out;
  FORMATETC fe{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM m{};
  if (FAILED(data->GetData(&fe, &m))) return out;
  scopeExit release([&] { ::ReleaseStgMedium(&m); });
  if (m.tymed != TYMED_HGLOBAL || !m.hGlobal) return out;
  auto drop = static_cast<HDROP>(m.hGlobal);
  UINT count = ::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  for (UINT i = 0; i < count && i < pathLimit; i++) {
    UINT len = ::DragQueryFileW(drop, i, nullptr, 0);
    if (len == 0) continue;
    std::wstring name(len + 1, L'\0');
    UINT got = ::DragQueryFileW(drop, i, name.data(), len + 1);
    name.resize(std::min(got, len));
    out.push_back(narrow(name));
  }
  return out;
}

// Takes the drag's files as it enters and refuses every drop.
class dropTarget final : public IDropTarget {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return answerQueryInterface(static_cast<IDropTarget*>(this), IID_IDropTarget, iid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return count_.addRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return count_.release(); }
  HRESULT STDMETHODCALLTYPE DragEnter(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
    auto paths = hdropPaths(data);
    {
      std::lock_guard lk(catchMu);
      caughtEntered = true;
      caughtPaths = std::move(paths);
    }
    if (effect) *effect = DROPEFFECT_NONE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragOver(DWORD, POINTL, DWORD* effect) override {
    if (effect) *effect = DROPEFFECT_NONE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DragLeave() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Drop(IDataObject*, DWORD, POINTL, DWORD* effect) override {
    if (effect) *effect = DROPEFFECT_NONE;
    return S_OK;
  }

 private:
  staticCount count_;
};
dropTarget target;

LRESULT CALLBACK catcherProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_MOUSEACTIVATE) return MA_NOACTIVATE;
  return ::DefWindowProcW(w, msg, wp, lp);
}

void pump() {
  MSG m;
  while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
}

class systemDrags final : public dragDrop {
 public:
  systemDrags(dropWindows w, Clock& clock) : w_(std::move(w)), clock_(clock) {}

  result<void> oleDrop(uint64_t window, const std::string& folder, const std::vector<std::string>& paths, int32_t x,
                       int32_t y, bool relative) override {
    std::lock_guard lk(dropLock());
    oleScope ole;
    if (!ole.ok()) return fail(hrErr("OleInitialize", static_cast<uint32_t>(ole.code())));
    uniquePidl dir(::ILCreateFromPathW(widen(folder).c_str()));
    if (!dir) return fail("folder pidl");
    std::vector<uniquePidl> items;
    std::vector<LPCITEMIDLIST> last;
    std::vector<std::wstring> kept;
    for (const auto& p : paths) {
      std::wstring wp = widen(p);
      uniquePidl item(::ILCreateFromPathW(wp.c_str()));
      if (!item) continue;
      last.push_back(::ILFindLastID(item.get()));
      items.push_back(std::move(item));
      kept.push_back(std::move(wp));
    }
    if (items.empty()) return fail("file pidls");
    comPtr<IDataObject> data;
    HRESULT hr = ::SHCreateDataObject(dir.get(), static_cast<UINT>(last.size()), last.data(), nullptr, IID_IDataObject,
                                      data.putVoid());
    // A shell without its own data object (Wine's) gets the plain file list.
    if (hr == E_NOTIMPL && !data) hr = newFileDataObject(kept, data.put());
    if (FAILED(hr) || !data) return fail(hrErr("data object", static_cast<uint32_t>(hr)));
    current.checks = 0;

    HWND hwnd = hwndOf(window);
    if (window) {
      focus(window);
      auto frame = w_.frame ? w_.frame(window) : std::nullopt;
      if (!frame) return fail("drop target closed");
      if (relative) std::tie(x, y) = dropPointIn(*frame, x, y);
      if (!dropPointOn(hwnd, x, y)) {
        ::SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE);
        bool on = false;
        for (int i = 0; i < 10 && !(on = dropPointOn(hwnd, x, y)); i++) std::this_thread::sleep_for(40ms);
        if (!on && !dropPointOn(hwnd, x, y)) return fail("drop target is covered");
      }
    }
    auto r = dragFrom(data.get(), paths.size(), x, y, clock_);
    if (!r && r.error().msg == notStarted) {
      std::this_thread::sleep_for(150ms);
      r = dragFrom(data.get(), paths.size(), x, y, clock_);
    }
    if (window) focus(window);
    return r;
  }

  result<std::vector<std::string>> catchDrag() override {
    std::lock_guard lk(dropLock());
    oleScope ole;
    if (!ole.ok()) return fail(hrErr("OleInitialize", static_cast<uint32_t>(ole.code())));
    static std::once_flag once;
    registerClassOnce(once, L"KelvaraDragCatcher", catcherProc);
    POINT p{};
    ::GetCursorPos(&p);
    auto made = faintWindow(L"KelvaraDragCatcher", p.x - 60, p.y - 60, 120);
    if (!made) {
      logf("dragout: %s", made.error().msg.c_str());
      return fail("catcher window");
    }
    uniqueWindow w = std::move(*made);
    HRESULT hr = ::RegisterDragDrop(w.get(), &target);
    if (FAILED(hr)) return fail(hrErr("RegisterDragDrop", static_cast<uint32_t>(hr)));
    scopeExit revoke([&] { ::RevokeDragDrop(w.get()); });
    {
      std::lock_guard c(catchMu);
      caughtEntered = false;
      caughtPaths.clear();
    }
    runningFlag running;
    ::ShowWindow(w.get(), SW_SHOWNOACTIVATE);
    wakeEvery(w.get(), 15);  // between nudges

    auto entered = [] {
      std::lock_guard c(catchMu);
      return caughtEntered;
    };
    auto start = std::chrono::steady_clock::now();
    int nudges = 0;
    MSG m;
    while (std::chrono::steady_clock::now() - start < catchTime) {
      if (entered()) break;
      if (nudges < catchNudges) {
        // The drag looks for a new target only when the cursor moves.
        ::SetCursorPos(nudges % 2 == 0 ? p.x + 1 : p.x - 1, p.y);
        ::mouse_event(MOUSEEVENTF_MOVE, 0, 0, 0, 0);
        nudges++;
      }
      if (::GetMessageW(&m, nullptr, 0, 0) <= 0) break;
      ::TranslateMessage(&m);
      ::DispatchMessageW(&m);
    }
    std::vector<std::string> paths;
    bool was = false;
    {
      std::lock_guard c(catchMu);
      was = caughtEntered;
      paths = caughtPaths;
    }
    if (was && !paths.empty()) {
      // The PC-side drag ends over our target, which takes nothing.
      ::mouse_event(MOUSEEVENTF_LEFTUP, 0, 0, 0, 0);
      auto drain = std::chrono::steady_clock::now();
      while (std::chrono::steady_clock::now() - drain < catchDrain) {
        pump();
        std::this_thread::sleep_for(5ms);
      }
      return paths;
    }
    ::SetCursorPos(p.x, p.y);
    ::mouse_event(MOUSEEVENTF_MOVE, 0, 0, 0, 0);
    return fail("no drag with files");
  }

  bool oleDragRunning() override { return dragRunning; }

 private:
  void focus(uint64_t window) {
    if (w_.focus) w_.focus(window);
  }
  dropWindows w_;
  Clock& clock_;
};

}  // namespace

std::shared_ptr<dragDrop> systemDragDrop(dropWindows w, Clock& clock) {
  return std::make_shared<systemDrags>(std::move(w), clock);
}

}  // namespace kv
