// The viewer's Win32 window: its thread, class, procedure, zoom, close and
// taskbar identity. The sizing rules and the input translator it runs are
// portable (winlogic, macinput).
#include <windows.h>

#include <dwmapi.h>
#include <windowsx.h>

#include <map>

#include "base/winutil.h"
#include "base/comcall.h"
#include "base/log.h"
#include "base/scope.h"
#include "base/text.h"
#include "macviewer/cursorslot.h"
#include "macviewer/macinput.h"
#include "macviewer/viewerwindows.h"
#include "macviewer/win32viewer.h"
#include "macviewer/winlogic.h"

namespace kv {

namespace {

constexpr wchar_t macClassName[] = L"TesmoraMacWindow";
constexpr DWORD cornerPreference = 33;  // DWMWA_WINDOW_CORNER_PREFERENCE
constexpr DWORD doNotRound = 1;         // DWMWCP_DONOTROUND

// One viewer window: what its procedure, the presenter and the decoder share.
struct macWin final : sizingWindow {
  HWND hwnd = nullptr;
  std::shared_ptr<macViewer> v;
  std::shared_ptr<macGameMode> game;
  Clock* clock = nullptr;
  macSurface surface;
  cursorSlot<uniqueIcon> cursors;
  uniqueIcon smallIcon, bigIcon;
  std::mutex composeMu;
  std::string composeFailed;  // guarded by composeMu
  // A resize on the Mac waits for the window thread, posted once.
  std::atomic<bool> resizePosted{false};

  macSize contentSize() override {
    RECT r{};
    ::GetClientRect(hwnd, &r);
    return {r.right - r.left - 2 * v->margin, r.bottom - r.top - 2 * v->margin};
  }
  void setWindowSize(int32_t w, int32_t h) override {
    ::SetWindowPos(hwnd, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  void setTimer(int id, std::chrono::milliseconds d) override {
    ::SetTimer(hwnd, UINT_PTR(id), UINT(d.count()), nullptr);
  }
  void killTimer(int id) override { ::KillTimer(hwnd, UINT_PTR(id)); }
  void compose() {
    auto drawn = surface.compose(*v, hwnd, v->hoverLights);
    if (drawn) return;
    // Drawn every frame: each cause is logged once.
    std::lock_guard lk(composeMu);
    if (drawn.error().msg == composeFailed) return;
    composeFailed = drawn.error().msg;
    logf("mac window: %s", composeFailed.c_str());
  }
  // Sets the Mac's pointer shape, when there is one.
  bool setMacCursor() {
    return cursors.use([](HCURSOR c) { ::SetCursor(c); });
  }
};

// macViewers as the window procedure sees it.
std::mutex windowsMu;
std::map<HWND, std::shared_ptr<macWin>> windowsByHandle;

std::shared_ptr<macWin> windowOf(HWND h) {
  std::lock_guard lk(windowsMu);
  auto it = windowsByHandle.find(h);
  return it == windowsByHandle.end() ? nullptr : it->second;
}

LRESULT CALLBACK macViewerMessage(HWND w, UINT msg, WPARAM wp, LPARAM lp);

bool registerClass() {
  static const bool ok = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = macViewerMessage;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = macClassName;
    return ::RegisterClassExW(&wc) != 0;
  }();
  return ok;
}

macBox boxOf(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

macBox workAreaOf(HWND w) {
  RECT r{0, 0, 1920, 1040};
  if (w) {
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (::GetMonitorInfoW(::MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &mi)) return boxOf(mi.rcWork);
  }
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &r, 0);
  return boxOf(r);
}

void toggleZoom(macWin& mw, bool wholeMonitor) {
  macViewer& v = *mw.v;
  if (mw.game && mw.game->gamePaused()) return;
  HWND w = mw.hwnd;
  if (v.zoomedOn) {
    v.zoomedOn = false;
    ::SetWindowPos(w, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    macBox r = v.zoomFrom;
    ::SetWindowPos(w, nullptr, r.left, r.top, r.width(), r.height(), SWP_NOZORDER);
    requestMacSize(v, mw, *mw.clock, true);
    return;
  }
  RECT now;
  if (!::GetWindowRect(w, &now)) return;
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (!::GetMonitorInfoW(::MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &mi)) return;
  v.zoomFrom = boxOf(now);
  v.zoomedOn = true;
  RECT a = wholeMonitor ? mi.rcMonitor : mi.rcWork;
  if (wholeMonitor) ::SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  const int32_t m = v.margin;
  // The content fills the area; the shadow lies outside it.
  ::SetWindowPos(w, nullptr, a.left - m, a.top - m, a.right - a.left + 2 * m, a.bottom - a.top + 2 * m, SWP_NOZORDER);
}

void closeMac(macWin& mw) {
  macViewer& v = *mw.v;
  if (v.closing) return;
  v.closing = true;
  logLine("mac window: closed from Windows (red light, Alt+F4 or taskbar)");
  (void)v.input.send({{7, 1, 0, 0, 0}});
  ::ShowWindow(mw.hwnd, SW_HIDE);
  mw.setTimer(macCloseTimer, macCloseDelay);
}

// The property store's slots after IUnknown's: GetCount, GetAt, GetValue,
// SetValue, Commit.
constexpr int storeSetValue = 6, storeCommit = 7;
constexpr GUID appUserModelKeys = {0x9F4C2855, 0x9F79, 0x4B39, {0xA8, 0xD0, 0xE1, 0xD4, 0x2D, 0xE1, 0xD5, 0xF3}};
struct propertyKey {
  GUID fmtid;
  DWORD pid;
};
const IID iidPropertyStore = {0x886d8eeb, 0x8cf2, 0x4446, {0x8d, 0x02, 0xcd, 0xba, 0x1d, 0xbd, 0xcf, 0x99}};

void setStoreText(void* store, DWORD pid, const std::wstring& text) {
  propertyKey key{appUserModelKeys, pid};
  PROPVARIANT pv{};
  pv.vt = VT_LPWSTR;
  pv.pwszVal = const_cast<wchar_t*>(text.c_str());
  (void)comCall(store, storeSetValue, static_cast<const propertyKey*>(&key), static_cast<const PROPVARIANT*>(&pv));
}

void asOwnApp(macWin& mw) {
  macViewer& v = *mw.v;
  if (!v.icon.empty()) {
    // Through our own PNG reader: the Mac's bytes never reach the system's icon parser.
    auto iconOf = [](const result<macImage>& img, uniqueIcon& into) {
      if (!img) return;
      if (auto made = iconFromImage(*img, false)) {
        into = std::move(*made);
      } else {
        logf("mac window: icon: %s", made.error().msg.c_str());
      }
    };
    iconOf(iconImage(v.icon, 16), mw.smallIcon);
    iconOf(iconImage(v.icon, 32), mw.bigIcon);
    if (mw.smallIcon) ::SendMessageW(mw.hwnd, WM_SETICON, ICON_SMALL, LPARAM(mw.smallIcon.get()));
    if (mw.bigIcon) ::SendMessageW(mw.hwnd, WM_SETICON, ICON_BIG, LPARAM(mw.bigIcon.get()));
  }
  using storeFor = HRESULT(WINAPI*)(HWND, REFIID, void**);
  HMODULE shell = ::GetModuleHandleW(L"shell32.dll");
  if (!shell) shell = systemLibrary(L"shell32.dll");
  auto get =
      shell
          ? reinterpret_cast<storeFor>(reinterpret_cast<void*>(::GetProcAddress(shell, "SHGetPropertyStoreForWindow")))
          : nullptr;
  void* store = nullptr;
  if (!get || FAILED(get(mw.hwnd, iidPropertyStore, &store)) || !store) return;
  setStoreText(store, 5, widen(macAppID(v.app)));
  setStoreText(store, 4, widen(macAppDisplayName(v.app)));
  (void)comCall(store, storeCommit);
  (void)comCall<ULONG>(store, 2);
}

macKeyState keyState() {
  auto down = [](int vk) { return (::GetKeyState(vk) & 0x8000) != 0; };
  return {down(VK_CONTROL), down(VK_SHIFT), down(VK_MENU), down(VK_RMENU) && down(VK_LCONTROL)};
}

void redLightLog(macWin& mw, const macInputMsg& m, const macBitmap& pic) {
  const int32_t cx = m.x - mw.v->margin, cy = m.y - mw.v->margin;
  macSize c = mw.contentSize();
  const int32_t px = c.w > 0 ? int32_t(int64_t(cx) * pic.w / c.w) : 0;
  const int32_t py = c.h > 0 ? int32_t(int64_t(cy) * pic.h / c.h) : 0;
  DWORD pos = ::GetMessagePos();
  RECT r{};
  ::GetWindowRect(mw.hwnd, &r);
  logf(
      "mac window: red light at %d,%d (picture %d,%d of %dx%d, lights x [%d %d %d] y %d r %d; pointer %d,%d window "
      "%d,%d extra %#lx)",
      cx, cy, px, py, pic.w, pic.h, pic.light[0], pic.light[1], pic.light[2], pic.lightY, pic.lightR,
      int(int16_t(LOWORD(pos))), int(int16_t(HIWORD(pos))), int(r.left), int(r.top),
      static_cast<unsigned long>(::GetMessageExtraInfo()));
}

// handleInput: the translator's records queued, its actions carried out.
bool handleInput(macWin& mw, UINT msg, WPARAM wp, LPARAM lp) {
  macViewer& v = *mw.v;
  macInputMsg m{msg, uint64_t(wp), GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
  if (msg == WM_MOUSEWHEEL) {
    POINT p{m.x, m.y};
    ::ScreenToClient(mw.hwnd, &p);
    m.x = p.x;
    m.y = p.y;
  }
  RECT cr{};
  ::GetClientRect(mw.hwnd, &cr);
  auto pic = v.picture.load();
  macInputResult r = translateInput(v, m, keyState(), pic.get(), {cr.right, cr.bottom, v.margin}, mw.clock->now());
  for (auto& rec : r.records) (void)queueInput(v, rec);
  for (macAction a : r.actions) {
    switch (a) {
      case macAction::setCapture:
        ::SetCapture(mw.hwnd);
        break;
      case macAction::releaseCapture:
        ::ReleaseCapture();
        break;
      case macAction::moveWindow:
        ::ReleaseCapture();
        ::SendMessageW(mw.hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
        break;
      case macAction::redraw:
        mw.compose();
        break;
      case macAction::trackLeave: {
        TRACKMOUSEEVENT t{sizeof t, TME_LEAVE, mw.hwnd, 0};
        ::TrackMouseEvent(&t);
        break;
      }
      case macAction::closeWindow:
        if (pic) redLightLog(mw, m, *pic);
        closeMac(mw);
        break;
      case macAction::minimize:
        ::ShowWindow(mw.hwnd, SW_MINIMIZE);
        break;
      case macAction::zoomWorkArea:
        toggleZoom(mw, false);
        break;
      case macAction::zoomMonitor:
        toggleZoom(mw, true);
        break;
    }
  }
  return r.taken;
}

void onDpiChanged(macWin& mw, UINT dpi, const RECT& suggested) {
  macViewer& v = *mw.v;
  auto pic = v.picture.load();
  if (pic) {
    macGeometry g = viewerGeometry(dpi, workAreaOf(mw.hwnd), *pic);
    v.k = g.k;
    v.margin = g.margin;
  }
  ::SetWindowPos(mw.hwnd, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                 suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT windowMessage(macWin& mw, HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  macViewer& v = *mw.v;
  switch (msg) {
    case WM_SIZE:
      if (wp != SIZE_MINIMIZED) {
        onContentSized(v, mw, *mw.clock);
        mw.compose();
      }
      break;
    case WM_SETCURSOR:
      if (LOWORD(lp) == HTCLIENT && mw.setMacCursor()) return TRUE;
      break;
    case WM_GETMINMAXINFO: {
      auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
      macTrackSizes t{mm->ptMinTrackSize.x, mm->ptMinTrackSize.y, mm->ptMaxTrackSize.x, mm->ptMaxTrackSize.y};
      if (!applyTrackLimits(v, t)) break;
      mm->ptMinTrackSize = {t.minW, t.minH};
      mm->ptMaxTrackSize = {t.maxW, t.maxH};
      return 0;
    }
    case WM_NCHITTEST: {
      RECT r;
      if (!::GetWindowRect(w, &r)) break;
      return macHitTest(boxOf(r), v.margin, GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
    }
    case WM_SYSCOMMAND:
      switch (wp & 0xFFF0) {
        case SC_CLOSE:
          logf("mac window: SC_CLOSE %#llx", static_cast<unsigned long long>(wp));
          closeMac(mw);
          return 0;
        case SC_RESTORE:
          if (!v.zoomedOn) break;
          toggleZoom(mw, false);
          return 0;
        case SC_MAXIMIZE:
          if (!v.zoomedOn) toggleZoom(mw, false);
          return 0;
      }
      break;
    case WM_TIMER:
      if (wp == UINT_PTR(macSnapTimer)) {
        mw.killTimer(macSnapTimer);
        snapToMac(v, mw);
        return 0;
      }
      if (wp == UINT_PTR(macRequestTimer)) {
        requestMacSize(v, mw, *mw.clock, true);
        return 0;
      }
      if (wp == UINT_PTR(macCloseTimer)) {
        ::DestroyWindow(w);
        return 0;
      }
      break;
    case macDestroyMsg:
      ::DestroyWindow(w);
      return 0;
    case WM_ENTERSIZEMOVE:
      v.sizing = true;
      break;
    case WM_EXITSIZEMOVE:
      onExitSizeMove(v, mw, *mw.clock);
      break;
    case WM_MOUSELEAVE:
      if (v.hoverLights) {
        v.hoverLights = false;
        mw.compose();
      }
      break;
    case macCursorMsg: {
      POINT p;
      if (::GetCursorPos(&p) && ::WindowFromPoint(p) == w) mw.setMacCursor();
      return 0;
    }
    case macResizedMsg:
      mw.resizePosted = false;
      if (auto pic = v.picture.load()) macResized(v, mw, *mw.clock, *pic);
      return 0;
    case WM_DPICHANGED:
      onDpiChanged(mw, LOWORD(wp), *reinterpret_cast<const RECT*>(lp));
      return 0;
  }
  return ::DefWindowProcW(w, msg, wp, lp);
}

LRESULT CALLBACK macViewerMessage(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    case WM_PAINT: {
      // The picture reaches the screen through the layered window.
      PAINTSTRUCT ps;
      ::BeginPaint(w, &ps);
      ::EndPaint(w, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return TRUE;
    case WM_NCCALCSIZE:
      if (wp == TRUE) return 0;
      break;
  }
  auto mw = windowOf(w);
  if (!mw) return ::DefWindowProcW(w, msg, wp, lp);
  if (handleInput(*mw, msg, wp, lp)) return 0;
  return windowMessage(*mw, w, msg, wp, lp);
}

// The window thread: replies the handle (0 on failure) and runs the loop
// until the window is gone.
void run(std::shared_ptr<macWin> mw, std::string title, valueSlot<HWND>& reply, std::function<void()> ended) {
  macViewer& v = *mw->v;
  auto pic = v.picture.load();
  if (!registerClass() || !pic) {
    reply.put(nullptr);
    return;
  }
  RECT wa{0, 0, 1920, 1040};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &wa, 0);
  macGeometry g = viewerGeometry(::GetDpiForSystem(), boxOf(wa), *pic);
  v.k = g.k;
  v.margin = g.margin;
  HWND w = ::CreateWindowExW(WS_EX_LAYERED | WS_EX_APPWINDOW, macClassName, widen(cleanMacTitle(title)).c_str(),
                             WS_POPUP | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX, g.window.left,
                             g.window.top, g.window.width(), g.window.height(), nullptr, nullptr,
                             ::GetModuleHandleW(nullptr), nullptr);
  if (!w) {
    reply.put(nullptr);
    return;
  }
  mw->hwnd = w;
  {
    std::lock_guard lk(windowsMu);
    windowsByHandle[w] = mw;
  }
  {
    scopeExit unlist([&] {
      {
        std::lock_guard lk(windowsMu);
        windowsByHandle.erase(w);
      }
      mw->surface.close();
      // The shapes and icons made for this window go with its thread.
      mw->cursors.clear();
      mw->smallIcon.reset();
      mw->bigIcon.reset();
    });
    ::DwmSetWindowAttribute(w, cornerPreference, &doNotRound, sizeof doNotRound);
    ::SetWindowPos(w, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    mw->compose();
    ::ShowWindow(w, SW_SHOW);
    if (!::IsWindowVisible(w)) ::ShowWindow(w, SW_RESTORE);
    asOwnApp(*mw);
    reply.put(w);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  if (ended) ended();
}

}  // namespace

macWin32Windows::macWin32Windows(std::shared_ptr<macGameMode> game, Clock& clock)
    : game_(std::move(game)), clock_(clock) {}

macWin32Windows::~macWin32Windows() {
  {
    std::lock_guard lk(windowsMu);
    for (auto& [h, w] : windowsByHandle) ::PostMessageW(h, macDestroyMsg, 0, 0);
  }
  threads_.wait();
}

macWindowHandle macWin32Windows::openWindow(const std::shared_ptr<macViewer>& v, const std::string& title,
                                            std::function<void()> ended) {
  auto mw = std::make_shared<macWin>();
  mw->v = v;
  mw->game = game_;
  mw->clock = &clock_;
  auto reply = std::make_shared<valueSlot<HWND>>();
  threads_.spawn([mw, title, reply, ended = std::move(ended)] { run(mw, title, *reply, ended); });
  auto h = reply->take(std::stop_token{});
  return h ? macWindowHandle(*h) : 0;
}

void macWin32Windows::postDestroy(macWindowHandle h) { ::PostMessageW(HWND(h), macDestroyMsg, 0, 0); }

void macWin32Windows::sendScale(macViewer& v, macWindowHandle h) {
  if (auto mw = windowOf(HWND(h))) kv::sendScale(v, *mw, v.picture.load().get(), false);
}

void macWin32Windows::macResized(macViewer&, macWindowHandle h) {
  // Decided on the window thread, in turn with the zoom and the user's own
  // sizing: from here it could follow a size the window just left.
  auto mw = windowOf(HWND(h));
  if (mw && !mw->resizePosted.exchange(true)) ::PostMessageW(mw->hwnd, macResizedMsg, 0, 0);
}

void macWin32Windows::compose(macViewer&, macWindowHandle h) {
  if (auto mw = windowOf(HWND(h))) mw->compose();
}

void macWin32Windows::setCursor(macViewer& v, const std::string& png, int32_t hx, int32_t hy) {
  auto mw = windowOf(HWND(v.hwnd.load()));
  if (!mw) return;
  auto img = cursorImage(png, hx, hy);
  if (!img) return;
  auto made = iconFromImage(*img, true);
  if (!made) {
    logf("mac window: pointer shape %dx%d: %s", img->w, img->h, made.error().msg.c_str());
    return;
  }
  mw->cursors.put(std::move(*made));
  ::PostMessageW(mw->hwnd, macCursorMsg, 0, 0);
  logf("mac window: pointer shape %dx%d hot %d,%d", img->w, img->h, hx, hy);
}

bool macWin32Windows::listed(macWindowHandle h) { return windowOf(HWND(h)) != nullptr; }

std::vector<uint32_t> macWin32Windows::drawn(macWindowHandle h, int32_t& w, int32_t& hgt) {
  w = hgt = 0;
  auto mw = windowOf(HWND(h));
  return mw ? mw->surface.pixels(w, hgt) : std::vector<uint32_t>{};
}

bool macWin32Windows::updated(macWindowHandle h) {
  auto mw = windowOf(HWND(h));
  return mw && mw->surface.updated();
}

std::shared_ptr<macWindowSystem> systemMacWindows(std::shared_ptr<macGameMode> game, Clock& clock) {
  return std::make_shared<macWin32Windows>(std::move(game), clock);
}

}  // namespace kv
