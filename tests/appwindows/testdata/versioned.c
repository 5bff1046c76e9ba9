/* A small program with a version resource and an icon, for the app
   catalog's tests: it waits until it is ended. */
#include <windows.h>

int main(void) {
  Sleep(120000);
  return 0;
}
