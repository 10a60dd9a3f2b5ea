// label_ops.cc -- mask label operations: set one label, unite masks, compose by priority.
#include "common/convert.h"
#include "kernels.h"
#include "quorvel.h"

namespace quorvel {

// Plain loops define the three label operations byte by byte. The functions taking an Isa pick the
// matching kernel, turn width and height into a byte count and run the kernel over whole planes;
// the exported functions call them with BestIsa(). The vector forms also fall back on these loops,
// for the tail after the last full block and for source counts they do not gather, so a change to
// a loop must be matched there.
void SetEqual_Plain(uint8_t* plane, uint8_t value, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i)
    if (plane[i] != 0) plane[i] = value;
}

void MergeSlice_Plain(uint8_t** const* sources, int32_t sourceCount, size_t slice,
                      uint8_t* target, uint8_t value, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    // Every source is read before the target byte is written, so a target slice that is
    // also a source keeps its own marks.
    uint8_t result = 0;
    // The first marked source settles the byte, because the result is value whichever source it
    // was. With no sources the byte becomes 0.
    for (int32_t l = 0; l < sourceCount; ++l) {
      if (sources[l][slice][i] != 0) {
        result = value;
        break;
      }
    }
    // Written even when no source is marked, so old target marks vanish unless the target slice is
    // itself a source.
    target[i] = result;
  }
}

void Priority_Plain(uint8_t* const* planes, int32_t planeCount, uint8_t* target,
                    size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    uint8_t result = 0;
    // The lowest plane index wins: bytes 0, 3, 5 in planes 0 to 2 give 3, and plane 2 is not read.
    for (int32_t k = 0; k < planeCount; ++k) {
      if (planes[k][i] != 0) {
        result = planes[k][i];
        break;
      }
    }
    // Stored only after the planes were read at i, so target may be one of the planes.
    target[i] = result;
  }
}

void SetEqualMaskValue(Isa isa, uint8_t* const* slices, uint8_t value, int32_t width,
                       int32_t height, int32_t sliceCount) {
  const SetEqualFn set_equal = SetEqualKernel(isa);
  const size_t n = PlaneSize(width, height);
  if (n == 0) return;
  // Slices are separate allocations to the kernel, so each gets its own call from 0 to n; a
  // sliceCount of zero or less changes nothing.
  for (int32_t s = 0; s < sliceCount; ++s) set_equal(slices[s], value, 0, n);
}

void MergeMaskVolume(Isa isa, uint8_t** const* sources, uint8_t* const* target,
                     uint8_t value, int32_t sourceCount, int32_t width, int32_t height,
                     int32_t sliceCount) {
  const MergeSliceFn merge_slice = MergeSliceKernel(isa);
  const size_t n = PlaneSize(width, height);
  if (n == 0) return;
  // The kernel gets the slice index, not a pointer, because it must look up that slice in every
  // source.
  for (int32_t s = 0; s < sliceCount; ++s)
    merge_slice(sources, sourceCount, static_cast<size_t>(s), target[s], value, 0, n);
}

void MakeOrderOfHighPriorityMask(Isa isa, uint8_t* const* planes, int32_t planeCount,
                                 uint8_t* target, int32_t width, int32_t height) {
  const PriorityFn priority = PriorityKernel(isa);
  const size_t n = PlaneSize(width, height);
  if (n == 0) return;
  priority(planes, planeCount, target, 0, n);
}

}  // namespace quorvel

extern "C" {

QUORVEL_API void QUORVEL_CALL E_SetEqualMaskValue(uint8_t* const* slices, uint8_t value,
                                                  int32_t width, int32_t height,
                                                  int32_t sliceCount) {
  quorvel::SetEqualMaskValue(quorvel::BestIsa(), slices, value, width, height, sliceCount);
}

QUORVEL_API void QUORVEL_CALL E_MergeMaskVolume(uint8_t** const* sources,
                                                uint8_t* const* target, uint8_t value,
                                                int32_t sourceCount, int32_t width,
                                                int32_t height, int32_t sliceCount) {
  quorvel::MergeMaskVolume(quorvel::BestIsa(), sources, target, value, sourceCount, width,
                           height, sliceCount);
}

QUORVEL_API void QUORVEL_CALL E_MakeOrderOfHighPriorityMask(uint8_t* const* planes,
                                                            int32_t planeCount,
                                                            uint8_t* target, int32_t width,
                                                            int32_t height) {
  quorvel::MakeOrderOfHighPriorityMask(quorvel::BestIsa(), planes, planeCount, target,
                                       width, height);
}

}  // extern "C"
