/* linked.c -- a host that links the installed library at build time (rather than
 * loading it by name) and runs one call of each family. */
#include <stdio.h>

#include "quorvel.h"

/* Tiny buffers with results that can be worked out by hand go through the calls, and the exit
   status is 0 only when the checked values match. Order matters: a is relabelled before it is
   merged and composed, the merged target is what both volume calls measure, and the rendered
   pixels are blended before the capture reads them. */
int main(void) {
  uint8_t a[4] = {0, 3, 7, 0}, b[4] = {5, 0, 0, 0}, target[4];
  uint8_t* av[1] = {a};
  uint8_t* bv[1] = {b};
  uint8_t* tv[1] = {target};
  uint8_t** sources[2] = {av, bv};
  E_SetEqualMaskValue(av, 1, 2, 2, 1);
  E_MergeMaskVolume(sources, tv, 2, 2, 2, 2, 1);
  uint8_t* planes[2] = {a, b};
  uint8_t composed[4];
  E_MakeOrderOfHighPriorityMask(planes, 2, composed, 2, 2);

  const int16_t samples[2] = {50, 300};
  const uint8_t labels[2] = {0, 1}, labelColorIndex[2] = {0, 1};
  const uint32_t colorTable[2] = {0, 0x00FF0000};
  uint8_t rgb[6], out[6], mask[2] = {0, 0};
  /* Sample 50 lies halfway through the window 0 to 100, so its grey is 127.5, cut to 127. */
  E_MakePixelData(samples, 2, 1, labels, colorTable, labelColorIndex, 0.5f, 100, 0, rgb);
  E_AddAlphaBlendingImage(0.25f, 6, 3, rgb, rgb, 0, 0, 0, out);
  E_PixelDataToMaskData(out, 0x7F7F7F, mask, 9, 2, 1, 3);

  int32_t count, count2;
  double simple, improved;
  E_CalculateMaskVolume(tv, 2, 2, 1, 0.5f, 0.5f, 0.0f, 2.0f, &count, &simple);
  E_CalculateMaskVolumeImprovedVersion(tv, 2, 2, 1, 0.5f, 0.5f, 0.0f, 2.0f, &count2, &improved);

  printf("merged %d %d %d %d, composed %d %d %d %d\n", target[0], target[1], target[2], target[3],
         composed[0], composed[1], composed[2], composed[3]);
  printf("rendered %d %d %d | %d %d %d, captured %d %d\n", rgb[0], rgb[1], rgb[2], rgb[3], rgb[4], rgb[5],
         mask[0], mask[1]);
  printf("volume %d slices %.3f mm3, improved %d slices %.3f mm3\n", count, simple, count2, improved);
  /* Three merged pixels are marked, so the volume is 3 * 0.5 * 0.5 * 2.0 = 1.5. */
  return !(target[0] == 2 && composed[1] == 1 && rgb[0] == 127 && rgb[5] == 255 && mask[0] == 9 && mask[1] == 0 && count == 1 && count2 == 1 &&
           simple == 1.5 && improved == 1.5);
}
