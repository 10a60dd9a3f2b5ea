// dll_main_test.cc -- the module entry answers every notification reason with success.
#include <windows.h>

#include <cstdio>

// Calls the module entry directly as a plain function, once per notification reason, and turns any
// result other than TRUE into a failing exit code.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);

int main() {
  int failures = 0;
  const DWORD reasons[] = {DLL_PROCESS_DETACH, DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH};
  for (DWORD reason : reasons) {
    if (DllMain(GetModuleHandleA(nullptr), reason, nullptr) != TRUE) {
      std::fprintf(stderr, "DllMain(reason %lu) did not return 1\n", static_cast<unsigned long>(reason));
      // Counting instead of returning lets one run report every failing reason.
      ++failures;
    }
  }
  return failures ? 1 : 0;
}
