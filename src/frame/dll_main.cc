// dll_main.cc -- the Windows module entry: loading, unloading and thread notifications
// start and stop nothing, so every reason is answered with success.
#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/) {
  return TRUE;
}
#endif
