// label_ops_avx2.cc -- the mask label operations compiled for AVX2.
#include "mask/label_ops_simd.h"

namespace quorvel {

// Gives the header's file-local vector forms external names that the dispatch can return; the
// 32-byte vectors are chosen there only if this unit is compiled with __AVX2__ defined, so its
// build flags matter.
void SetEqual_AVX2(uint8_t* plane, uint8_t value, size_t begin, size_t end) {
  SetEqualSimd(plane, value, begin, end);
}

void MergeSlice_AVX2(uint8_t** const* sources, int32_t sourceCount, size_t slice,
                     uint8_t* target, uint8_t value, size_t begin, size_t end) {
  MergeSliceSimd(sources, sourceCount, slice, target, value, begin, end);
}

void Priority_AVX2(uint8_t* const* planes, int32_t planeCount, uint8_t* target, size_t begin,
                   size_t end) {
  PrioritySimd(planes, planeCount, target, begin, end);
}

}  // namespace quorvel
