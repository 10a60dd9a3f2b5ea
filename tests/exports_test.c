/* exports_test.c -- the public header compiles as C, the built module loads by its file
 * name, every operation resolves and runs, and the module exports nothing else. */
#define _GNU_SOURCE /* dladdr */
#include <dlfcn.h>
#include <elf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorvel.h"
#include "quorvel_exports.h"
#include "check.h"

static const char* const kExports[] = {QUORVEL_EXPORT_NAMES};
enum { kExportCount = sizeof kExports / sizeof kExports[0] };


static int IsExport(const char* name) {
  for (int i = 0; i < kExportCount; ++i)
    if (strcmp(name, kExports[i]) == 0) return 1;
  return 0;
}

/* Reads the file's dynamic symbol table and counts the symbols it defines. */
static void CheckDynamicSymbols(const char* path) {
  FILE* f = fopen(path, "rb");
  CHECK(f != NULL);
  if (!f) return;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char* image = malloc((size_t)size);
  CHECK(image && fread(image, 1, (size_t)size, f) == (size_t)size);
  fclose(f);

  const Elf64_Ehdr* eh = (const Elf64_Ehdr*)image;
  CHECK(memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64);
  const Elf64_Shdr* sections = (const Elf64_Shdr*)(image + eh->e_shoff);
  int defined = 0, found = 0, dynsym = 0;
  for (int s = 0; s < eh->e_shnum; ++s) {
    if (sections[s].sh_type != SHT_DYNSYM) continue;
    dynsym = 1;
    const Elf64_Sym* syms = (const Elf64_Sym*)(image + sections[s].sh_offset);
    const char* strings = (const char*)(image + sections[sections[s].sh_link].sh_offset);
    size_t count = sections[s].sh_size / sizeof(Elf64_Sym);
    for (size_t i = 1; i < count; ++i) {
      if (syms[i].st_shndx == SHN_UNDEF) continue;
      const char* name = strings + syms[i].st_name;
      ++defined;
      if (IsExport(name) && ELF64_ST_TYPE(syms[i].st_info) == STT_FUNC) {
        ++found;
      } else {
        fprintf(stderr, "unexpected export: %s\n", name);
      }
    }
  }
  CHECK(dynsym);
  CHECK(defined == kExportCount);
  CHECK(found == kExportCount);
  free(image);
}

/* A short road through the module by resolved pointers of the header's own types
 * (__typeof__ names a prototype without referring to the symbol), passing uint8_t** and
 * uint8_t*** without casts. */
static void CallThroughPointers(void* module) {
  __typeof__(&E_SetEqualMaskValue) set_equal;
  __typeof__(&E_MergeMaskVolume) merge;
  __typeof__(&E_CalculateMaskVolumeImprovedVersion) volume;
  *(void**)&set_equal = dlsym(module, "E_SetEqualMaskValue");
  *(void**)&merge = dlsym(module, "E_MergeMaskVolume");
  *(void**)&volume = dlsym(module, "E_CalculateMaskVolumeImprovedVersion");
  CHECK(set_equal && merge && volume);
  if (!set_equal || !merge || !volume) return;

  uint8_t plane[6] = {0, 3, 0, 7, 0, 1};
  uint8_t* slices[1] = {plane};
  set_equal(slices, 2, 3, 2, 1);
  CHECK(plane[0] == 0 && plane[1] == 2 && plane[3] == 2 && plane[5] == 2);

  uint8_t other[6] = {9, 0, 0, 0, 0, 0};
  uint8_t* otherSlices[1] = {other};
  uint8_t** sources[2] = {slices, otherSlices};
  merge(sources, slices, 1, 2, 3, 2, 1); /* in place: the target is source 0 */
  CHECK(plane[0] == 1 && plane[1] == 1 && plane[2] == 0 && plane[5] == 1);

  int32_t count = -1;
  double mm3 = -1.0;
  volume(slices, 3, 2, 1, 0.5f, 2.0f, 0.0f, 3.0f, &count, &mm3);
  CHECK(count == 1);
  CHECK(mm3 == 12.0);
}

/* A host learns the version of the module it loaded from the module's own file name, as
 * dladdr gives it for an operation: the header's version, and the SONAME its major one. */
static void CheckVersion(void* module) {
  Dl_info info;
  char resolved[4096];
  void* address = dlsym(module, "E_MakePixelData");
  CHECK(address != NULL && dladdr(address, &info) != 0 && info.dli_fname != NULL);
  if (!address || !info.dli_fname || !realpath(info.dli_fname, resolved)) return;
  const char* suffix = strstr(resolved, ".so.");
  CHECK(suffix != NULL && strcmp(suffix + 4, QUORVEL_VERSION_STRING) == 0);
  char expected[32];
  snprintf(expected, sizeof expected, "%d.%d.%d", QUORVEL_VERSION_MAJOR, QUORVEL_VERSION_MINOR, QUORVEL_VERSION_PATCH);
  CHECK(strcmp(expected, QUORVEL_VERSION_STRING) == 0);
  if (suffix && strcmp(suffix + 4, QUORVEL_VERSION_STRING) != 0)
    fprintf(stderr, "the module is %s; the header says %s\n", resolved, QUORVEL_VERSION_STRING);
}

int main(void) {
  void* module = dlopen(QUORVEL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "cannot load %s: %s\n", QUORVEL_MODULE_PATH, dlerror());
    return 1;
  }
  for (int i = 0; i < kExportCount; ++i) {
    void* address = dlsym(module, kExports[i]);
    if (!address) fprintf(stderr, "missing export: %s\n", kExports[i]);
    CHECK(address != NULL);
  }
  CHECK(dlsym(module, "DllMain") == NULL);
  CheckDynamicSymbols(QUORVEL_MODULE_PATH);
  CheckVersion(module);
  CallThroughPointers(module);
  CHECK(dlclose(module) == 0);

  /* Unloading left nothing behind: a second load gives the same results. */
  module = dlopen(QUORVEL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  CHECK(module != NULL);
  if (module) {
    CallThroughPointers(module);
    dlclose(module);
  }
  if (failures) fprintf(stderr, "%d checks failed\n", failures);
  return failures ? 1 : 0;
}
