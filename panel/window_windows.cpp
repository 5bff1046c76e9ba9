// The panel window on Windows: a top-level window of our own class hosting a
// WebView2 controller. The environment comes from a WebView2 loader shipped
// beside the program when there is one, else straight from the installed
// runtime's own library, found through the runtime's install records and
// loaded by its full path. Without a runtime no window is made and the
// caller opens the default browser instead.
#include <windows.h>
#include <dwmapi.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/comcall.h"
#include "base/detached.h"
#include "base/log.h"
#include "base/process.h"
#include "base/selfexe.h"
#include "base/text.h"
#include "base/winutil.h"
#include "panel/webviewruntime.h"
#include "panel/window.h"

namespace kv {
namespace {

constexpr wchar_t panelClass[] = L"KelvaraPanelWindow";
constexpr wchar_t panelTitle[] = L"Kelvara";
constexpr int panelW = 1120, panelH = 768;
constexpr int minW = 680, minH = 500;

// ---- The WebView2 runtime, reached through one export (of the loader or of
// the runtime's library) and the few interface methods the window uses (by
// slot).

// Slots in the runtime's interface tables.
constexpr int envCreateController = 3;  // environment: CreateCoreWebView2Controller
constexpr int ctlPutBounds = 6;         // controller: put_Bounds
constexpr int ctlMoveFocus = 12;        // controller: MoveFocus
constexpr int ctlClose = 24;            // controller: Close
constexpr int ctlGetWebView = 25;       // controller: get_CoreWebView2
constexpr int wvGetSettings = 3;        // web view: get_Settings
constexpr int wvNavigate = 5;           // web view: Navigate
constexpr int setPutDevTools = 12;      // settings: put_AreDevToolsEnabled
constexpr int setPutContextMenus = 14;  // settings: put_AreDefaultContextMenusEnabled

// The completion handlers the runtime calls back, identified by these ids.
constexpr GUID envHandlerId = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
constexpr GUID ctlHandlerId = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};

// The loader's exports.
using createEnvFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder, PCWSTR userData, void* options, void* handler);
using versionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder, LPWSTR* version);
// The runtime library's export: whether to join a browser already running
// on the same user-data folder, the kind of runtime (0: an installed one),
// the user-data folder, options and the completion handler.
constexpr char runtimeEntry[] = "CreateWebViewEnvironmentWithOptionsInternal";
using runtimeCreateEnvFn = HRESULT(STDAPICALLTYPE*)(BOOL joinRunning, int runtimeKind, PCWSTR userData, void* options,
                                                    void* handler);
constexpr int installedRuntime = 0;

// Loaded by full path; its own folder and System32 are the only places its
// dependencies come from (never the program's folder or the current one).
constexpr DWORD loadByPath = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

// A one-method callback object: IUnknown plus Invoke(HRESULT, IUnknown*).
class completion {
 public:
  using callback = void (*)(void* ctx, HRESULT hr, IUnknown* result);
  completion(const GUID& id, callback cb, void* ctx) : id_(id), cb_(cb), ctx_(ctx) {}

  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (::IsEqualGUID(iid, IID_IUnknown) || ::IsEqualGUID(iid, id_)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  virtual ULONG STDMETHODCALLTYPE AddRef() { return ++refs_; }
  virtual ULONG STDMETHODCALLTYPE Release() {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT hr, IUnknown* result) {
    cb_(ctx_, hr, result);
    return S_OK;
  }

 private:
  virtual ~completion() = default;
  GUID id_;
  callback cb_;
  void* ctx_;
  std::atomic<ULONG> refs_{1};
};

class webViewWindow final : public panelWindow {
 public:
  ~webViewWindow() override { destroy(); }

  bool raiseExisting() override {
    HWND h = ::FindWindowW(panelClass, panelTitle);
    if (!h) return false;
    ::ShowWindow(h, SW_RESTORE);
    ::SetForegroundWindow(h);
    return true;
  }

  result<void> create(const std::filesystem::path& userData) override {
    if (auto loaded = loadRuntime(); !loaded) return fail(loaded.error());
    com_.emplace(COINIT_APARTMENTTHREADED);
    if (!com_->ok()) return fail(hrErr("COM apartment", static_cast<uint32_t>(com_->code())));
    if (!registerClass()) return fail(lastErr("register window class"));
    int x = (::GetSystemMetrics(SM_CXSCREEN) - panelW) / 2, y = (::GetSystemMetrics(SM_CYSCREEN) - panelH) / 2;
    hwnd_ = ::CreateWindowExW(0, panelClass, panelTitle, WS_OVERLAPPEDWINDOW | WS_VISIBLE, x < 0 ? 0 : x, y < 0 ? 0 : y,
                              panelW, panelH, nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
    if (!hwnd_) return fail(lastErr("create window"));

    auto h = comPtr<completion>::attach(new completion(envHandlerId, &webViewWindow::envReady, this));
    std::wstring folder = userData.wstring();
    HRESULT hr = loaderCreate_ ? loaderCreate_(nullptr, folder.c_str(), nullptr, h.get())
                               : runtimeCreate_(TRUE, installedRuntime, folder.c_str(), nullptr, h.get());
    h.reset();
    if (FAILED(hr)) return giveUp(Error(hrErr("WebView2 environment", static_cast<uint32_t>(hr))));
    // The runtime answers through the thread's messages: pump until both
    // the environment and the controller are there or creation failed.
    MSG msg;
    while (state_ == creating) {
      BOOL r = ::GetMessageW(&msg, nullptr, 0, 0);
      if (r <= 0) {
        quit_ = true;
        break;
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    if (quit_) return {};  // closed by the user while it loaded; nothing more to do
    if (state_ != ready) return giveUp(Error(hrErr(failedStep_, static_cast<uint32_t>(failedHr_))));
    return {};
  }

  result<void> fitToDisplay() override {
    if (!hwnd_) return {};
    UINT dpi = ::GetDpiForWindow(hwnd_);
    if (dpi == 0) return fail(lastErr("GetDpiForWindow"));
    HMONITOR mon = ::MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (!mon || !::GetMonitorInfoW(mon, &mi)) return fail(lastErr("GetMonitorInfo"));
    auto size = contentSizeFor(dpi, mi.rcWork.right - mi.rcWork.left, mi.rcWork.bottom - mi.rcWork.top);
    if (!size) return {};
    RECT r{0, 0, size->w, size->h};
    DWORD style = static_cast<DWORD>(::GetWindowLongPtrW(hwnd_, GWL_STYLE));
    DWORD exStyle = static_cast<DWORD>(::GetWindowLongPtrW(hwnd_, GWL_EXSTYLE));
    if (!::AdjustWindowRectExForDpi(&r, style, FALSE, exStyle, dpi)) return fail(lastErr("AdjustWindowRectExForDpi"));
    if (!::SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                        SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE))
      return fail(lastErr("SetWindowPos"));
    return {};
  }

  result<void> useDarkCaption(bool dark) override {
    HWND h = hwnd_;
    if (!h) return {};
    BOOL v = dark ? TRUE : FALSE;
    HRESULT hr = ::DwmSetWindowAttribute(h, 20, &v, sizeof v);  // immersive dark mode
    if (FAILED(hr)) return fail(hrErr("DwmSetWindowAttribute dark mode", static_cast<uint32_t>(hr)));
    return {};
  }

  result<void> showAndNavigate(const std::string& url) override {
    if (!hwnd_ || quit_) return {};
    if (!::IsWindowVisible(hwnd_)) ::ShowWindow(hwnd_, SW_RESTORE);
    if (!webView_) return {};
    HRESULT hr = comCall(webView_.get(), wvNavigate, widen(url).c_str());
    if (FAILED(hr)) return fail(hrErr("WebView2 navigate", static_cast<uint32_t>(hr)));
    return {};
  }

  void runMessageLoop() override {
    if (!hwnd_ || quit_) return;
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }

  void postClose() override {
    HWND h = hwnd_;
    if (h) ::PostMessageW(h, WM_CLOSE, 0, 0);
  }

  void destroy() override {
    if (controller_) {
      comCall(controller_.get(), ctlClose);
      webView_.reset();
      controller_.reset();
    }
    if (hwnd_ && ::IsWindow(hwnd_)) ::DestroyWindow(hwnd_);
    hwnd_ = nullptr;
  }

 private:
  enum createState { creating, ready, failed };

  // The runtime's objects may outlive our last reference to them, so a
  // library once loaded stays for the rest of the process.
  result<void> loadRuntime() {
    if (loaderCreate_ || runtimeCreate_) return {};
    auto exe = selfExecutable();
    if (exe.empty()) return fail(lastErr("own program path"));
    std::filesystem::path beside = exe.parent_path() / L"WebView2Loader.dll";
    DWORD a = ::GetFileAttributesW(beside.wstring().c_str());
    if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) {
      auto used = useLoader(beside);
      if (used) return {};
      logf("panel window: %s; looking for the installed runtime instead", used.error().what().c_str());
    }
    return useRuntime();
  }

  result<void> useLoader(const std::filesystem::path& dll) {
    // Freed on every way out but success, where it stays loaded for good:
    // the environment it creates lives as long as the process.
    uniqueModule m(::LoadLibraryExW(dll.wstring().c_str(), nullptr, loadByPath));
    if (!m) return fail(lastErr("load WebView2Loader.dll"));
    auto version = reinterpret_cast<versionFn>(
        reinterpret_cast<void*>(::GetProcAddress(m.get(), "GetAvailableCoreWebView2BrowserVersionString")));
    auto create = reinterpret_cast<createEnvFn>(
        reinterpret_cast<void*>(::GetProcAddress(m.get(), "CreateCoreWebView2EnvironmentWithOptions")));
    if (!version || !create) return fail(lastErr("WebView2Loader.dll exports"));
    // No installed runtime: no window at all, so none flashes up empty.
    {
      coTaskPtr<wchar_t> v;
      HRESULT hr = version(nullptr, v.put());
      if (FAILED(hr)) return fail(hrErr("WebView2 runtime version", static_cast<uint32_t>(hr)));
      if (!v) return fail("WebView2 runtime version: no runtime installed");
    }
    loaderCreate_ = create;
    (void)m.release();
    return {};
  }

  result<void> useRuntime() {
    auto facts = systemWebViewFacts();
    auto found = findWebViewRuntime(*facts);
    if (!found) return fail(found.error());
    std::wstring lib = widen(found->library);
    // Kept loaded for good once its entry is taken, as the loader is.
    uniqueModule m(::LoadLibraryExW(lib.c_str(), nullptr, loadByPath));
    if (!m) return fail(lastErr("load the WebView2 runtime library " + found->library));
    auto create =
        reinterpret_cast<runtimeCreateEnvFn>(reinterpret_cast<void*>(::GetProcAddress(m.get(), runtimeEntry)));
    if (!create) return fail(lastErr("WebView2 runtime library " + found->library + ": entry " + runtimeEntry));
    logf("panel window: WebView2 runtime %s from %s", found->version.c_str(), found->library.c_str());
    runtimeCreate_ = create;
    (void)m.release();
    return {};
  }

  bool registerClass() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &webViewWindow::wndProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hIcon = ::LoadIconW(wc.hInstance, MAKEINTRESOURCEW(1));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = panelClass;
    return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }

  std::unexpected<Error> giveUp(const Error& e) {
    destroy();
    return fail(e);
  }

  // The step that failed while the runtime answered, for the error.
  void failAt(const char* step, HRESULT hr) {
    failedStep_ = step;
    failedHr_ = hr;
    state_ = failed;
  }

  static void envReady(void* ctx, HRESULT hr, IUnknown* env) {
    auto* self = static_cast<webViewWindow*>(ctx);
    if (FAILED(hr) || !env || !self->hwnd_) {
      self->failAt("WebView2 environment", FAILED(hr) ? hr : E_POINTER);
      return;
    }
    auto h = comPtr<completion>::attach(new completion(ctlHandlerId, &webViewWindow::controllerReady, self));
    HRESULT r = comCall(env, envCreateController, self->hwnd_.load(), static_cast<void*>(h.get()));
    if (FAILED(r)) self->failAt("WebView2 controller", r);
  }

  static void controllerReady(void* ctx, HRESULT hr, IUnknown* controller) {
    auto* self = static_cast<webViewWindow*>(ctx);
    if (FAILED(hr) || !controller) {
      self->failAt("WebView2 controller", FAILED(hr) ? hr : E_POINTER);
      return;
    }
    controller->AddRef();
    self->controller_ = comPtr<IUnknown>::attach(controller);
    if (HRESULT got = comCall(controller, ctlGetWebView, self->webView_.put()); FAILED(got) || !self->webView_) {
      self->failAt("WebView2 web view", FAILED(got) ? got : E_POINTER);
      return;
    }
    comPtr<IUnknown> settings;
    if (SUCCEEDED(comCall(self->webView_.get(), wvGetSettings, settings.put())) && settings) {
      comCall(settings.get(), setPutDevTools, FALSE);
      comCall(settings.get(), setPutContextMenus, FALSE);
    }
    self->fitController();
    self->state_ = ready;
  }

  void fitController() {
    if (!controller_ || !hwnd_) return;
    RECT r;
    ::GetClientRect(hwnd_, &r);
    comCall(controller_.get(), ctlPutBounds, r);
  }

  static LRESULT CALLBACK wndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<webViewWindow*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
    switch (msg) {
      case WM_GETMINMAXINFO: {
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        mm->ptMinTrackSize.x = minW;
        mm->ptMinTrackSize.y = minH;
        return 0;
      }
      case WM_SIZE:
        if (self) self->fitController();
        return 0;
      case WM_ACTIVATE:
        if (self && self->controller_ && LOWORD(wp) != WA_INACTIVE) comCall(self->controller_.get(), ctlMoveFocus, 0);
        return 0;
      case WM_DESTROY:
        if (self) self->hwnd_ = nullptr;
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcW(h, msg, wp, lp);
  }

  std::atomic<HWND> hwnd_{nullptr};
  // The environment's maker: the loader's, or else the runtime library's.
  createEnvFn loaderCreate_ = nullptr;
  runtimeCreateEnvFn runtimeCreate_ = nullptr;
  // The window thread's COM, made by create(); it goes after the runtime's
  // objects below.
  std::optional<comApartment> com_;
  // The runtime's controller and web view, reached by slot (their interfaces
  // are the runtime's own, not the system headers').
  comPtr<IUnknown> controller_;
  comPtr<IUnknown> webView_;
  std::atomic<int> state_{creating};
  const char* failedStep_ = "WebView2 controller";
  HRESULT failedHr_ = E_FAIL;
  bool quit_ = false;
};

}  // namespace

std::unique_ptr<panelWindow> makePanelWindow() { return std::make_unique<webViewWindow>(); }

namespace {

// A window process we started, watched through its handle.
class startedPanel final : public panelProcess {
 public:
  explicit startedPanel(startedChild c) : c_(std::move(c)) {}

  std::optional<uint32_t> ended(std::chrono::milliseconds wait) override {
    if (::WaitForSingleObject(c_.process.get(), static_cast<DWORD>(wait.count())) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    if (!::GetExitCodeProcess(c_.process.get(), &code)) code = 1;  // ended, but how is unknown: a failure
    return code;
  }

  bool windowShown() override {
    struct search {
      DWORD pid;
      bool found = false;
    } s{c_.pid};
    ::EnumWindows(
        [](HWND h, LPARAM lp) -> BOOL {
          auto* s = reinterpret_cast<search*>(lp);
          DWORD pid = 0;
          ::GetWindowThreadProcessId(h, &pid);
          if (pid == s->pid && ::IsWindowVisible(h) && !::GetWindow(h, GW_OWNER)) {
            s->found = true;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
  }

  void end() override {
    ::TerminateProcess(c_.process.get(), 1);
    ::WaitForSingleObject(c_.process.get(), 5000);
  }

 private:
  startedChild c_;
};

// Started outside our job when we are in one, so the window outlives an
// agent that ends; a job that forbids it still gets the window started.
std::expected<startedChild, DWORD> startPanelProcess(const std::filesystem::path& exe, const std::string& addr) {
  detachedSpec spec;
  spec.exe = narrow(exe.wstring());
  spec.args = {"--ui", addr};
  spec.hidden = false;  // the window process shows its own window
  STARTUPINFOW si{};
  si.cb = sizeof si;
  childStart start{.exe = exe.wstring(),
                   .commandLine = widen(detachedCommandLine(spec)),
                   .flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB,
                   .startup = &si};
  auto child = startChild(start);
  if (!child && child.error() == ERROR_ACCESS_DENIED) {
    start.flags &= ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB);
    start.commandLine = widen(detachedCommandLine(spec));
    child = startChild(start);
  }
  return child;
}

}  // namespace

bool openPanelWindow(const std::filesystem::path& exe, const std::string& addr,
                     const std::function<void(const std::string&)>& browser, Clock& clock,
                     std::chrono::milliseconds grace) {
  auto child = startPanelProcess(exe, addr);
  if (!child) {
    logf("panel window: start the window process: %s", winErr(child.error()).c_str());
    browser(addr);
    return true;
  }
  startedPanel p(std::move(*child));
  return watchPanelProcess(p, addr, browser, clock, grace);
}

void openBrowser(const std::string& addr, Clock& clock) {
  auto self = selfExecutable();
  if (self.empty()) {
    logf("panel window: %s", lastErr("own program path").what().c_str());
    openExternalBrowser(addr);
    return;
  }
  openPanelWindow(self, addr, openExternalBrowser, clock);
}

void openExternalBrowser(const std::string& addr) {
  // Hidden and without a console: Windows then opens the default browser.
  detachedSpec spec;
  spec.exe = system32Path("rundll32.exe");
  spec.args = {"url.dll,FileProtocolHandler", addr};
  if (auto started = startDetached(spec); !started)
    logf("panel window: open the default browser: %s", started.error().what().c_str());
}

result<bool> systemDark() {
  uniqueHKey key;
  LONG rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0,
                            KEY_QUERY_VALUE, key.put());
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return fail("RegOpenKeyEx Personalize: " + winErr(static_cast<DWORD>(rc)));
  unsigned char data[8] = {};
  DWORD type = 0, size = sizeof data;
  rc = ::RegQueryValueExW(key.get(), L"AppsUseLightTheme", nullptr, &type, data, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  // A value of another size than the two the setting has (ERROR_MORE_DATA
  // included) is not a setting this reads.
  if (rc == ERROR_MORE_DATA) return false;
  if (rc != ERROR_SUCCESS) return fail("RegQueryValueEx AppsUseLightTheme: " + winErr(static_cast<DWORD>(rc)));
  if (type == REG_DWORD && size == 4) return *reinterpret_cast<DWORD*>(data) == 0;
  if (type == REG_QWORD && size == 8) return *reinterpret_cast<unsigned long long*>(data) == 0;
  return false;
}

}  // namespace kv
