// kernels.h -- internal interface: every operation's kernels per instruction set, the
// selector that maps an instruction set to them, and the operations with the set pinned.
//
// An exported operation is its internal form called with BestIsa(). Tests and
// benchmarks call the internal forms with a pinned set to compare the fast paths with
// the plain forms, which are the operations' definitions.
#ifndef QUORVEL_KERNELS_H
#define QUORVEL_KERNELS_H

#include <cstddef>
#include <cstdint>

#include "common/isa.h"

namespace quorvel {

// Every kernel works on the elements [begin, end) of the planes it is given: element i of
// each plane, pixel i of an image. A vector form hands its tail to the plain form as
// (..., i, end), with the same planes.

// Marked (non-zero) bytes of one plane. Wider than the int32 count of the contract so
// that planes of 2^31 bytes or more cannot overflow it.
using CountMarkedFn = uint64_t (*)(const uint8_t* plane, size_t begin, size_t end);

// Non-zero bytes of plane[begin, end) become value.
using SetEqualFn = void (*)(uint8_t* plane, uint8_t value, size_t begin, size_t end);

// target[i] for i in [begin, end) of slice `slice`: value where any sources[l][slice][i]
// is non-zero, else 0. All sources are read at i before target[i] is written.
using MergeSliceFn = void (*)(uint8_t** const* sources, int32_t sourceCount, size_t slice,
                              uint8_t* target, uint8_t value, size_t begin, size_t end);

// target[i] for i in [begin, end): the first non-zero planes[k][i], else 0.
using PriorityFn = void (*)(uint8_t* const* planes, int32_t planeCount, uint8_t* target,
                            size_t begin, size_t end);

// mask[p] = value for the pixels p in [begin, end) whose first three bytes hold rgb
// (24-bit, byte 0 lowest); bytesPerPixel is at least 3.
using CaptureFn = void (*)(const uint8_t* pixels, size_t bytesPerPixel, uint32_t rgb,
                           uint8_t* mask, uint8_t value, size_t begin, size_t end);

struct RenderParams {
  const int16_t* samples;
  const uint8_t* labels;
  const uint32_t* colorTable;
  const uint8_t* labelColorIndex;
  float opacity;
  float greyWeight;  // (float)(1.0 - opacity), formed once per call
  int32_t windowUpper;
  int32_t windowLower;
  uint8_t* pixelData;
};
// Pixels [begin, end) of a render; pixel p writes pixelData[3p, 3p+3).
using RenderFn = void (*)(const RenderParams& params, size_t begin, size_t end);

struct BlendParams {
  double alpha;
  double weight;  // 1.0 - alpha in double, not rounded to single
  size_t bytesPerPixel;  // at least 3
  uint32_t key;  // keyRed << 16 | keyGreen << 8 | keyBlue
  const uint8_t* base;
  const uint8_t* blend;
  uint8_t* out;
};
// Pixels [begin, end) of a blend.
using BlendFn = void (*)(const BlendParams& params, size_t begin, size_t end);

// The plain forms: the readable definitions that every fast path must match.
uint64_t CountMarked_Plain(const uint8_t* plane, size_t begin, size_t end);
void SetEqual_Plain(uint8_t* plane, uint8_t value, size_t begin, size_t end);
void MergeSlice_Plain(uint8_t** const* sources, int32_t sourceCount, size_t slice,
                      uint8_t* target, uint8_t value, size_t begin, size_t end);
void Priority_Plain(uint8_t* const* planes, int32_t planeCount, uint8_t* target,
                    size_t begin, size_t end);
void Capture_Plain(const uint8_t* pixels, size_t bytesPerPixel, uint32_t rgb, uint8_t* mask,
                   uint8_t value, size_t begin, size_t end);
void Render_Plain(const RenderParams& params, size_t begin, size_t end);
void Blend_Plain(const BlendParams& params, size_t begin, size_t end);

#if QUORVEL_HAVE_FAST_PATHS
// The vector forms, per instruction set; each agrees with its plain form byte for byte.
#define QUORVEL_DECLARE_KERNELS(Isa)                                                      \
  uint64_t CountMarked_##Isa(const uint8_t* plane, size_t begin, size_t end);             \
  void SetEqual_##Isa(uint8_t* plane, uint8_t value, size_t begin, size_t end);           \
  void MergeSlice_##Isa(uint8_t** const* sources, int32_t sourceCount, size_t slice,      \
                        uint8_t* target, uint8_t value, size_t begin, size_t end);        \
  void Priority_##Isa(uint8_t* const* planes, int32_t planeCount, uint8_t* target,        \
                      size_t begin, size_t end);                                          \
  void Capture_##Isa(const uint8_t* pixels, size_t bytesPerPixel, uint32_t rgb,           \
                     uint8_t* mask, uint8_t value, size_t begin, size_t end);             \
  void Render_##Isa(const RenderParams& params, size_t begin, size_t end);                \
  void Blend_##Isa(const BlendParams& params, size_t begin, size_t end);
QUORVEL_DECLARE_KERNELS(SSE2)
QUORVEL_DECLARE_KERNELS(AVX2)
#undef QUORVEL_DECLARE_KERNELS
#endif

// The kernel of each family for an instruction set; a set this build lacks gives the
// plain form. Callers check IsaAvailable first.
CountMarkedFn CountMarkedKernel(Isa isa);
SetEqualFn SetEqualKernel(Isa isa);
MergeSliceFn MergeSliceKernel(Isa isa);
PriorityFn PriorityKernel(Isa isa);
CaptureFn CaptureKernel(Isa isa);
RenderFn RenderKernel(Isa isa);
BlendFn BlendKernel(Isa isa);

// The operations with the instruction set pinned; arguments as in quorvel.h.
void CalculateMaskVolume(Isa isa, uint8_t* const* slices, int32_t width, int32_t height,
                         int32_t sliceCount, float pixelSpacingX, float pixelSpacingY,
                         float sliceThickness, int32_t* outSliceCount, double* outVolume);
void CalculateMaskVolumeImproved(Isa isa, uint8_t* const* slices, int32_t width,
                                 int32_t height, int32_t sliceCount, float pixelSpacingX,
                                 float pixelSpacingY, float sliceThickness,
                                 int32_t* outSliceCount, double* outVolume);
void SetEqualMaskValue(Isa isa, uint8_t* const* slices, uint8_t value, int32_t width,
                       int32_t height, int32_t sliceCount);
void MergeMaskVolume(Isa isa, uint8_t** const* sources, uint8_t* const* target,
                     uint8_t value, int32_t sourceCount, int32_t width, int32_t height,
                     int32_t sliceCount);
void MakeOrderOfHighPriorityMask(Isa isa, uint8_t* const* planes, int32_t planeCount,
                                 uint8_t* target, int32_t width, int32_t height);
void PixelDataToMaskData(Isa isa, const uint8_t* pixels, int32_t color, uint8_t* mask,
                         uint8_t value, int32_t width, int32_t height,
                         int32_t bytesPerPixel);
void MakePixelData(Isa isa, const int16_t* samples, int32_t width, int32_t height,
                   const uint8_t* labels, const uint32_t* colorTable,
                   const uint8_t* labelColorIndex, float opacity, int16_t windowUpper,
                   int16_t windowLower, uint8_t* pixelData);
void AddAlphaBlendingImage(Isa isa, float alpha, int32_t byteCount, int32_t bytesPerPixel,
                           const uint8_t* baseImage, const uint8_t* blendImage,
                           uint8_t keyRed, uint8_t keyGreen, uint8_t keyBlue,
                           uint8_t* outImage);

}  // namespace quorvel

#endif  // QUORVEL_KERNELS_H
