/* Started by wine-run.sh, detached, once per Wine server: it makes Wine start
   the desktop window's process (explorer.exe /desktop) on the display, says
   "ready" on its standard output, and then stays, so that the desktop's
   process stays too: a desktop process ends soon after the last program on
   its desktop, and the next program would start a new one, which would carry
   that program's standard output and error along. wine-run.sh ends it, by
   its process id, when the display goes away. */
#include <windows.h>

int WINAPI WinMain(HINSTANCE self, HINSTANCE prev, LPSTR args, int show) {
  DWORD n = 0;
  (void)self, (void)prev, (void)args, (void)show;
  if (!GetDesktopWindow()) return 1;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "ready\n", 6, &n, NULL);
  Sleep(INFINITE);
  return 0;
}
