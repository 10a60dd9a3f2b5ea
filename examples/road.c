/* road.c -- a small host that loads the Quorvel module by name at run time and takes a
 * synthetic CT slice stack along the typical road: label planes composed by priority,
 * the slice rendered through a window with label colours, an annotation overlay blended
 * with a key colour, the annotation captured back to a mask, masks merged, and the
 * volume measured with both variants. It writes the rendered image as a PNG. */
#include <dlfcn.h>
#include <math.h>
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quorvel.h"

enum { kWidth = 256, kHeight = 256, kSlices = 24 };
#define PIXELS ((size_t)kWidth * kHeight)

typedef struct {
  __typeof__(&E_AddAlphaBlendingImage) blend;
  __typeof__(&E_CalculateMaskVolume) volume;
  __typeof__(&E_CalculateMaskVolumeImprovedVersion) volume_improved;
  __typeof__(&E_MakeOrderOfHighPriorityMask) compose;
  __typeof__(&E_MakePixelData) render;
  __typeof__(&E_MergeMaskVolume) merge;
  __typeof__(&E_PixelDataToMaskData) capture;
  __typeof__(&E_SetEqualMaskValue) set_equal;
} Quorvel;

static int Resolve(void* module, const char* name, void** slot) {
  *slot = dlsym(module, name);
  if (!*slot) fprintf(stderr, "road: the module lacks %s\n", name);
  return *slot != NULL;
}

static int Load(const char* file, Quorvel* q) {
  void* module = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "road: cannot load %s: %s\n", file, dlerror());
    return 0;
  }
  return Resolve(module, "E_AddAlphaBlendingImage", (void**)&q->blend) &
         Resolve(module, "E_CalculateMaskVolume", (void**)&q->volume) &
         Resolve(module, "E_CalculateMaskVolumeImprovedVersion", (void**)&q->volume_improved) &
         Resolve(module, "E_MakeOrderOfHighPriorityMask", (void**)&q->compose) &
         Resolve(module, "E_MakePixelData", (void**)&q->render) &
         Resolve(module, "E_MergeMaskVolume", (void**)&q->merge) &
         Resolve(module, "E_PixelDataToMaskData", (void**)&q->capture) &
         Resolve(module, "E_SetEqualMaskValue", (void**)&q->set_equal);
}

/* Inside the ellipsoid with centre (cx, cy, cz) and semi-axes (rx, ry, rz), in pixels and
 * slices. */
static int Inside(double x, double y, double z, double cx, double cy, double cz, double rx,
                  double ry, double rz) {
  const double dx = (x - cx) / rx, dy = (y - cy) / ry, dz = (z - cz) / rz;
  return dx * dx + dy * dy + dz * dz <= 1.0;
}

/* A phantom: air around a soft-tissue body with a ring of bone, an organ (label 1) and a
 * lesion (label 2) that overlaps it. */
static void MakePhantom(int16_t* samples, uint8_t* organ[], uint8_t* lesion[]) {
  unsigned noise = 12345;
  for (int s = 0; s < kSlices; ++s) {
    for (int r = 0; r < kHeight; ++r) {
      for (int c = 0; c < kWidth; ++c) {
        const size_t i = (size_t)r * kWidth + c;
        organ[s][i] = Inside(c, r, s, 150, 120, 12, 60, 45, 10) ? 1 : 0;
        lesion[s][i] = Inside(c, r, s, 175, 110, 11, 20, 20, 6) ? 2 : 0;
        if (s != kSlices / 2) continue;
        noise = noise * 1103515245u + 12345u;
        const int jitter = (int)(noise >> 27) - 16;
        int hu = -1000;
        if (Inside(c, r, 0, 128, 128, 0, 118, 100, 1)) hu = 30;
        if (!Inside(c, r, 0, 128, 128, 0, 104, 86, 1) && hu == 30) hu = 800;
        if (organ[s][i]) hu = 60;
        if (lesion[s][i]) hu = 110;
        samples[i] = (int16_t)(hu + jitter);
      }
    }
  }
}

static int WritePng(const char* path, const uint8_t* bgr) {
  png_image image;
  memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = kWidth;
  image.height = kHeight;
  image.format = PNG_FORMAT_BGR;
  if (!png_image_write_to_file(&image, path, 0, bgr, kWidth * 3, NULL)) {
    fprintf(stderr, "road: cannot write %s: %s\n", path, image.message);
    return 0;
  }
  return 1;
}

static size_t CountValue(const uint8_t* plane, uint8_t value) {
  size_t n = 0;
  for (size_t i = 0; i < PIXELS; ++i) n += plane[i] == value;
  return n;
}

int main(int argc, char** argv) {
  const char* out = argc > 1 ? argv[1] : "road.png";
  Quorvel q;
  if (!Load("libQuorvel.so.1", &q)) return 1;

  int16_t* samples = calloc(PIXELS, sizeof *samples);
  uint8_t* store = calloc(PIXELS, 4 * kSlices + 10);
  if (!samples || !store) return 1;
  uint8_t *organ[kSlices], *lesion[kSlices], *captured[kSlices], *merged[kSlices];
  for (int s = 0; s < kSlices; ++s) {
    organ[s] = store + PIXELS * (size_t)(4 * s);
    lesion[s] = organ[s] + PIXELS;
    captured[s] = lesion[s] + PIXELS;
    merged[s] = captured[s] + PIXELS;
  }
  uint8_t* labels = store + PIXELS * (size_t)(4 * kSlices);
  uint8_t* rendered = labels + PIXELS;
  uint8_t* overlay = rendered + 3 * PIXELS;
  MakePhantom(samples, organ, lesion);
  const int mid = kSlices / 2;

  /* 1. The lesion has priority over the organ it lies in. */
  uint8_t* planes[2] = {lesion[mid], organ[mid]};
  q.compose(planes, 2, labels, kWidth, kHeight);

  /* 2. A soft-tissue window (width 400, centre 40) with the labels in colour. */
  uint32_t colorTable[256] = {0};
  uint8_t labelColorIndex[256] = {0};
  colorTable[1] = 0x0030C060; /* organ: green */
  colorTable[2] = 0x00F03020; /* lesion: red */
  labelColorIndex[1] = 1;
  labelColorIndex[2] = 2;
  q.render(samples, kWidth, kHeight, labels, colorTable, labelColorIndex, 0.35f, 240, -160,
           rendered);

  /* 3. An annotation painted in yellow on a magenta key background, blended over. */
  for (size_t i = 0; i < PIXELS; ++i) {
    const int r = (int)(i / kWidth), c = (int)(i % kWidth);
    const int ring = Inside(c, r, 0, 80, 150, 0, 22, 22, 1) && !Inside(c, r, 0, 80, 150, 0, 18, 18, 1);
    const int fill = Inside(c, r, 0, 80, 150, 0, 12, 12, 1);
    overlay[3 * i + 0] = (ring || fill) ? 0 : 255;
    overlay[3 * i + 1] = (ring || fill) ? 255 : 0;
    overlay[3 * i + 2] = 255;
  }
  q.blend(0.4f, (int32_t)(3 * PIXELS), 3, rendered, overlay, 255, 0, 255, rendered);

  /* 4. The painted annotation back to mask bytes on the middle slice, as label 1. */
  q.capture(overlay, 0xFFFF00, captured[mid], 7, kWidth, kHeight, 3);
  q.set_equal(captured, 1, kWidth, kHeight, kSlices);

  /* 5. Organ, lesion and annotation united into one mask. */
  uint8_t** sources[3] = {organ, lesion, captured};
  q.merge(sources, merged, 1, 3, kWidth, kHeight, kSlices);

  /* 6. Volumes with 0.7 mm pixels and 2.5 mm between slices. */
  int32_t simpleSlices = 0, improvedSlices = 0;
  double simpleVolume = 0.0, improvedVolume = 0.0;
  q.volume(merged, kWidth, kHeight, kSlices, 0.7f, 0.7f, 0.0f, 2.5f, &simpleSlices,
           &simpleVolume);
  q.volume_improved(merged, kWidth, kHeight, kSlices, 0.7f, 0.7f, 0.0f, 2.5f,
                    &improvedSlices, &improvedVolume);

  printf("slice %d of %d, %dx%d, window -160..240\n", mid, kSlices, kWidth, kHeight);
  printf("composed labels: organ %zu px, lesion %zu px\n", CountValue(labels, 1),
         CountValue(labels, 2));
  printf("captured annotation: %zu px\n", CountValue(captured[mid], 1));
  printf("merged mask, middle slice: %zu px\n", CountValue(merged[mid], 1));
  printf("volume (simple):   %d slices, %.3f mm3 (%.3f mL)\n", simpleSlices, simpleVolume,
         simpleVolume / 1000.0);
  printf("volume (improved): %d slices, %.3f mm3 (%.3f mL)\n", improvedSlices,
         improvedVolume, improvedVolume / 1000.0);
  const int ok = WritePng(out, rendered);
  if (ok) printf("wrote %s\n", out);
  free(samples);
  free(store);
  return ok ? 0 : 1;
}
