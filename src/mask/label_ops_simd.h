// label_ops_simd.h -- vector forms of the mask label operations, compiled once per
// instruction set by label_ops_sse2.cc and label_ops_avx2.cc.
#ifndef QUORVEL_MASK_LABEL_OPS_SIMD_H
#define QUORVEL_MASK_LABEL_OPS_SIMD_H

#include "common/forms.h"
#include "common/simd.h"
#include "kernels.h"

namespace quorvel {
namespace {

static inline void SetEqualSimd(uint8_t* plane, uint8_t value, size_t begin, size_t end) {
  const ByteVec v = SplatByte(value);
  size_t i = begin;
  for (; end - i >= kByteLanes; i += kByteLanes) {
    const ByteVec bytes = LoadBytes(plane + i);
    const ByteVec relabelled = AndNot(IsZero(bytes), v);
    // Blocks that would not change (unmarked ones, mostly) are not written back: a mask
    // that is 10-30% marked then costs little more than reading it.
    if (MoveMask(Equal(relabelled, bytes)) != kAllLanes) StoreBytes(plane + i, relabelled);
  }
  SetEqual_Plain(plane, value, i, end);
}

// Source slices of a merge (planes of a composition) are gathered once per call so that
// the target's stores, which may alias anything, do not force them to be reloaded; counts
// beyond kMaxGatheredSources go through the plain form, which reads the pointers where
// they are.

static inline void MergeSliceSimd(uint8_t** const* sources, int32_t sourceCount,
                                  size_t slice, uint8_t* target, uint8_t value, size_t begin,
                                  size_t end) {
  if (GatherStepsDown(sourceCount)) {
    MergeSlice_Plain(sources, sourceCount, slice, target, value, begin, end);
    return;
  }
  const uint8_t* planes[kMaxGatheredSources];
  for (int32_t l = 0; l < sourceCount; ++l) planes[l] = sources[l][slice];
  const ByteVec v = SplatByte(value);
  size_t i = begin;
  for (; end - i >= kByteLanes; i += kByteLanes) {
    // All sources are read before the target block is written: a target slice that is
    // also a source is read whole first.
    ByteVec any = ZeroBytes();
    for (int32_t l = 0; l < sourceCount; ++l) any = Or(any, LoadBytes(planes[l] + i));
    StoreBytes(target + i, AndNot(IsZero(any), v));
  }
  MergeSlice_Plain(sources, sourceCount, slice, target, value, i, end);
}

static inline void PrioritySimd(uint8_t* const* planes, int32_t planeCount, uint8_t* target,
                                size_t begin, size_t end) {
  if (GatherStepsDown(planeCount)) {
    Priority_Plain(planes, planeCount, target, begin, end);
    return;
  }
  const uint8_t* gathered[kMaxGatheredSources];
  for (int32_t k = 0; k < planeCount; ++k) gathered[k] = planes[k];
  size_t i = begin;
  for (; end - i >= kByteLanes; i += kByteLanes) {
    // Lanes still zero take the next plane's byte; the first marked plane wins.
    ByteVec result = ZeroBytes();
    for (int32_t k = 0; k < planeCount; ++k)
      result = Or(result, And(IsZero(result), LoadBytes(gathered[k] + i)));
    StoreBytes(target + i, result);
  }
  Priority_Plain(planes, planeCount, target, i, end);
}

}  // namespace
}  // namespace quorvel

#endif  // QUORVEL_MASK_LABEL_OPS_SIMD_H
