// library_calls.h -- the library's per-slice operations for planes of any size: the
// library's byte counts are int32, so larger planes go through in bands of rows (or runs
// of whole pixels), which gives the same bytes since every pixel is computed alone.
#ifndef QUORVEL_TOOLS_IMAGE_LIBRARY_CALLS_H
#define QUORVEL_TOOLS_IMAGE_LIBRARY_CALLS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel_tool {

constexpr size_t kMaxCallBytes = 0x7fffffff;

// E_MakePixelData over width x height pixels.
void RenderPixels(const int16_t* samples, int64_t width, int64_t height, const uint8_t* labels,
                  const uint32_t* colours, const uint8_t* colourIndex, float opacity, int16_t upper, int16_t lower,
                  uint8_t* bgr, size_t maxCallBytes = kMaxCallBytes);

// E_AddAlphaBlendingImage over `pixels` 3-byte pixels.
void BlendPixels(float alpha, size_t pixels, const uint8_t* base, const uint8_t* overlay, uint32_t key, uint8_t* out,
                 size_t maxCallBytes = kMaxCallBytes);

// E_PixelDataToMaskData over width x height 3-byte pixels.
void CapturePixels(const uint8_t* bgr, uint32_t colour, uint8_t* mask, uint8_t value, int64_t width, int64_t height,
                   size_t maxCallBytes = kMaxCallBytes);

// Non-empty slices and volume (in the spacing's units cubed) of a stack whose slice s has
// counts[s] marked voxels, from E_CalculateMaskVolume or its improved version. The library
// counts the planes it is given, and its result depends only on those counts, so each
// slice is given as a window of a run of marked bytes with exactly that many.
struct LibraryVolume {
  int32_t nonEmpty = 0;
  double volume = 0;
};
LibraryVolume VolumeFromCounts(const std::vector<int64_t>& counts, const float spacing[3], bool improved);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IMAGE_LIBRARY_CALLS_H
