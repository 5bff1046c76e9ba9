/* A stand-in for the panel window process, for the agent's watch of it.
   Started as "panelchild --ui ADDRESS", it does what the address's last
   path step says:
     crash   ends as one that died of an access violation
     fail    ends with exit code 3
     clean   ends with exit code 0 at once, showing nothing
     hang    shows nothing and waits to be ended
     window  shows a top-level window for 12 s, then ends with 0 */
#include <windows.h>
#include <string.h>

static int endsWith(const char* s, const char* tail) {
  size_t n = strlen(s), t = strlen(tail);
  return n >= t && strcmp(s + n - t, tail) == 0;
}

int main(int argc, char** argv) {
  const char* addr = argc >= 3 ? argv[2] : "";
  if (endsWith(addr, "/crash")) {
    /* Ends as a process that faulted does, with the access violation's
       code; a real fault would wait on Wine's debugger. */
    TerminateProcess(GetCurrentProcess(), 0xC0000005u);
    return 0;
  }
  if (endsWith(addr, "/fail")) return 3;
  if (endsWith(addr, "/hang")) {
    Sleep(120000);
    return 0;
  }
  if (endsWith(addr, "/window")) {
    WNDCLASSW wc = {0};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(NULL);
    wc.lpszClassName = L"KvPanelChild";
    RegisterClassW(&wc);
    HWND h = CreateWindowExW(0, L"KvPanelChild", L"Panel child", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300, 200,
                             NULL, NULL, wc.hInstance, NULL);
    if (!h) return 4;
    DWORD until = GetTickCount() + 12000;
    while ((LONG)(until - GetTickCount()) > 0) {
      MSG m;
      while (PeekMessageW(&m, NULL, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
      Sleep(20);
    }
    DestroyWindow(h);
    return 0;
  }
  return 0;
}
