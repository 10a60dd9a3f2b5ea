/* loader_test.c -- Quorvel.dll through Windows' loader: every name and every ordinal
 * resolves to the same address, nothing else does, calls through the resolved pointers
 * work (also on a thread started while the module is loaded), and the module unloads. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "quorvel.h"
#include "quorvel_exports.h"
#include "../check.h"

/* Ordinal k + 1 for name k. */
static const char* const kExports[QUORVEL_EXPORT_COUNT] = {QUORVEL_EXPORT_NAMES};


static __typeof__(&E_SetEqualMaskValue) set_equal;
static __typeof__(&E_AddAlphaBlendingImage) blend;
static __typeof__(&E_CalculateMaskVolumeImprovedVersion) volume;

/* A short road through the module; returns 1 when every result is right. */
static int Road(void) {
  uint8_t plane[6] = {0, 3, 0, 7, 0, 1};
  uint8_t* slices[1] = {plane};
  set_equal(slices, 2, 3, 2, 1);
  int ok = plane[0] == 0 && plane[1] == 2 && plane[3] == 2 && plane[5] == 2;
  int32_t count = -1;
  double mm3 = -1.0;
  volume(slices, 3, 2, 1, 0.5f, 2.0f, 0.0f, 3.0f, &count, &mm3);
  ok = ok && count == 1 && mm3 == 9.0;
  /* alpha 0.3 in single, base 10, blend 20: 16.99999988..., truncated to 16. */
  uint8_t base[3] = {10, 10, 10}, over[3] = {20, 20, 20}, out[3] = {0};
  blend(0.3f, 3, 3, base, over, 1, 2, 3, out);
  return ok && out[0] == 16 && out[1] == 16 && out[2] == 16;
}

/* Resolves a name into a typed function pointer (a copy: no aliasing of pointer types). */
#define RESOLVE(module, pointer, name)                \
  do {                                                \
    FARPROC address = GetProcAddress(module, name);   \
    memcpy(&(pointer), &address, sizeof address);     \
  } while (0)

static void ResolveAll(HMODULE module) {
  RESOLVE(module, set_equal, "E_SetEqualMaskValue");
  RESOLVE(module, blend, "E_AddAlphaBlendingImage");
  RESOLVE(module, volume, "E_CalculateMaskVolumeImprovedVersion");
}

static DWORD WINAPI Worker(LPVOID result) {
  *(int*)result = Road();
  return 0;
}

int main(void) {
  HMODULE module = LoadLibraryA("Quorvel.dll");
  if (!module) {
    fprintf(stderr, "cannot load Quorvel.dll: error %lu\n", (unsigned long)GetLastError());
    return 1;
  }
  for (int i = 0; i < QUORVEL_EXPORT_COUNT; ++i) {
    FARPROC byName = GetProcAddress(module, kExports[i]);
    FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(i + 1));
    if (!byName || byName != byOrdinal) fprintf(stderr, "%s is not ordinal %d\n", kExports[i], i + 1);
    CHECK(byName != NULL && byName == byOrdinal);
  }
  CHECK(GetProcAddress(module, MAKEINTRESOURCEA(QUORVEL_EXPORT_COUNT + 1)) == NULL);
  CHECK(GetProcAddress(module, "_E_SetEqualMaskValue") == NULL);
  CHECK(GetProcAddress(module, "E_SetEqualMaskValue@20") == NULL);
  CHECK(GetProcAddress(module, "_E_SetEqualMaskValue@20") == NULL);
  CHECK(GetProcAddress(module, "DllMain") == NULL);

  ResolveAll(module);
  if (set_equal && blend && volume) {
    CHECK(Road());
    int threadResult = 0;
    HANDLE thread = CreateThread(NULL, 0, Worker, &threadResult, 0, NULL);
    CHECK(thread != NULL);
    if (thread) {
      CHECK(WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0);
      CloseHandle(thread);
      CHECK(threadResult == 1);
    }
  }
  CHECK(FreeLibrary(module));
  /* Loading again after unloading gives the same results. */
  module = LoadLibraryA("Quorvel.dll");
  CHECK(module != NULL);
  if (module) {
    ResolveAll(module);
    CHECK(set_equal && blend && volume && Road());
    CHECK(FreeLibrary(module));
  }
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
