// count_marked_simd.h -- the vector form of counting a plane's marked bytes, compiled
// once per instruction set by count_marked_sse2.cc and count_marked_avx2.cc.
#ifndef QUORVEL_MEASURE_COUNT_MARKED_SIMD_H
#define QUORVEL_MEASURE_COUNT_MARKED_SIMD_H

#include "common/simd.h"
#include "kernels.h"

namespace quorvel {
namespace {

// Counts zero bytes, four vectors a step, in per-lane byte counters that are widened
// before they can wrap (255 steps); marked = counted - zeros.
static inline uint64_t CountMarkedSimd(const uint8_t* plane, size_t begin, size_t end) {
  constexpr size_t kStep = 4 * kByteLanes;
  uint64_t zeros = 0;
  size_t i = begin;
  while (end - i >= kStep) {
    size_t steps = (end - i) / kStep;
    if (steps > 255) steps = 255;
    ByteVec z0 = ZeroBytes(), z1 = ZeroBytes(), z2 = ZeroBytes(), z3 = ZeroBytes();
    for (size_t s = 0; s < steps; ++s, i += kStep) {
      // A zero byte compares to -1, so subtracting the comparison counts it.
      z0 = Sub(z0, IsZero(LoadBytes(plane + i)));
      z1 = Sub(z1, IsZero(LoadBytes(plane + i + kByteLanes)));
      z2 = Sub(z2, IsZero(LoadBytes(plane + i + 2 * kByteLanes)));
      z3 = Sub(z3, IsZero(LoadBytes(plane + i + 3 * kByteLanes)));
    }
    zeros += SumBytes(z0) + SumBytes(z1) + SumBytes(z2) + SumBytes(z3);
  }
  const size_t counted = i - begin;
  return (counted - zeros) + CountMarked_Plain(plane, i, end);
}

}  // namespace
}  // namespace quorvel

#endif  // QUORVEL_MEASURE_COUNT_MARKED_SIMD_H
