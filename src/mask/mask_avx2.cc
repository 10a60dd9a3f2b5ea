// mask_avx2.cc -- the mask editing kernels compiled for AVX2.
#include "mask/capture_simd.h"
#include "mask/label_ops_simd.h"

namespace quorvel {

// Each function hands its arguments unchanged to the shared vector kernel, so edge cases are
// decided there, and running any of them needs a CPU with AVX2.
void SetEqual_AVX2(uint8_t* plane, size_t n, uint8_t value) { SetEqualSimd(plane, n, value); }

void MergeSlice_AVX2(uint8_t** const* sources, int32_t sourceCount, size_t slice,
                     uint8_t* target, size_t begin, size_t end, uint8_t value) {
  // Neither slice nor the begin/end range is checked against the arrays here; they reach the
  // kernel as given.
  MergeSliceSimd(sources, sourceCount, slice, target, begin, end, value);
}

void Priority_AVX2(uint8_t* const* planes, int32_t planeCount, uint8_t* target, size_t begin,
                   size_t end) {
  PrioritySimd(planes, planeCount, target, begin, end);
}

void Capture_AVX2(const uint8_t* pixels, size_t n, size_t bytesPerPixel, uint32_t rgb,
                  uint8_t* mask, uint8_t value) {
  CaptureSimd(pixels, n, bytesPerPixel, rgb, mask, value);
}

}  // namespace quorvel
