// quorvel_isa.cc -- prints which form of each operation this CPU runs, and when an
// operation steps down to its plain form whatever the CPU.
#include <cstdio>

#include "kernels.h"

int main() {
  using quorvel::Isa;
  std::printf("instruction sets: sse2 %s, avx2 %s\n", quorvel::IsaAvailable(Isa::sse2) ? "yes" : "no",
              quorvel::IsaAvailable(Isa::avx2) ? "yes" : "no");
  const char* form = quorvel::IsaName(quorvel::BestIsa());
  struct Row {
    const char* name;
    const char* plainWhen;
  };
  const Row rows[] = {
      {"E_AddAlphaBlendingImage", "alpha not finite or beyond 2^20 in magnitude; pixels other than 3 or 4 bytes"},
      {"E_CalculateMaskVolume", nullptr},
      {"E_CalculateMaskVolumeImprovedVersion", nullptr},
      {"E_MakeOrderOfHighPriorityMask", "more than 16 planes"},
      {"E_MakePixelData", "opacity not finite or beyond 2^20 in magnitude"},
      {"E_MergeMaskVolume", "more than 16 sources"},
      {"E_PixelDataToMaskData", "pixels other than 3 or 4 bytes"},
      {"E_SetEqualMaskValue", nullptr},
  };
  for (const Row& row : rows) {
    std::printf("%-38s %s", row.name, form);
    if (row.plainWhen && quorvel::BestIsa() != Isa::plain) std::printf("  (plain: %s)", row.plainWhen);
    std::printf("\n");
  }
  std::printf("Every form gives the same bytes; the last few pixels of a call, and images\n"
              "shorter than one vector block, go through the plain form.\n");
  return 0;
}
