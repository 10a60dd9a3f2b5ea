// mask_volume.cc -- mask volume measurement: marked-byte counts (count_marked.cc and its
// vector forms) scaled to a volume, in the simple and the improved variant.
#include "common/convert.h"
#include "kernels.h"
#include "quorvel.h"

namespace quorvel {

namespace {

// Calls add(marked) with the marked-byte count of every non-empty slice, in slice order,
// and returns how many there were.
template <class Add>
int32_t ForEachNonEmptySlice(Isa isa, uint8_t* const* slices, int32_t width, int32_t height,
                             int32_t sliceCount, Add add) {
  const CountMarkedFn count_marked = CountMarkedKernel(isa);
  const size_t n = PlaneSize(width, height);
  int32_t nonEmpty = 0;
  for (int32_t s = 0; s < sliceCount; ++s) {
    const uint64_t marked = n ? count_marked(slices[s], 0, n) : 0;
    if (marked == 0) continue;
    ++nonEmpty;
    add(marked);
  }
  return nonEmpty;
}

// A slice's area, (marked * x) * y in double.
double SliceArea(uint64_t marked, float pixelSpacingX, float pixelSpacingY) {
  return (static_cast<double>(marked) * pixelSpacingX) * pixelSpacingY;
}

}  // namespace

void CalculateMaskVolume(Isa isa, uint8_t* const* slices, int32_t width, int32_t height,
                         int32_t sliceCount, float pixelSpacingX, float pixelSpacingY,
                         float sliceThickness, int32_t* outSliceCount, double* outVolume) {
  // Rounded to single after every slice: callers compare volumes bit for bit.
  float areaSum = 0.0f;
  const int32_t nonEmpty =
      ForEachNonEmptySlice(isa, slices, width, height, sliceCount, [&](uint64_t marked) {
        areaSum = static_cast<float>(SliceArea(marked, pixelSpacingX, pixelSpacingY) + areaSum);
      });
  // With no marked slice sliceThickness is never used, so even a non-finite one gives 0.
  const double volume =
      nonEmpty > 0 ? static_cast<double>(sliceThickness) * areaSum : 0.0;
  *outSliceCount = nonEmpty;
  *outVolume = volume;
}

void CalculateMaskVolumeImproved(Isa isa, uint8_t* const* slices, int32_t width,
                                 int32_t height, int32_t sliceCount, float pixelSpacingX,
                                 float pixelSpacingY, float sliceThickness,
                                 int32_t* outSliceCount, double* outVolume) {
  // A running sum in slice order: each slice's area is rounded to single, its volume
  // added in double. This is the sum a table of per-slice records gives when it is
  // summed front to back, for a stack of any depth.
  double total = 0.0;
  const int32_t nonEmpty =
      ForEachNonEmptySlice(isa, slices, width, height, sliceCount, [&](uint64_t marked) {
        const double sliceArea = static_cast<float>(SliceArea(marked, pixelSpacingX, pixelSpacingY));
        total = static_cast<double>(sliceThickness) * sliceArea + total;
      });
  *outSliceCount = nonEmpty;
  *outVolume = total;
}

}  // namespace quorvel

extern "C" {

QUORVEL_API void QUORVEL_CALL E_CalculateMaskVolume(
    uint8_t* const* slices, int32_t width, int32_t height, int32_t sliceCount,
    float pixelSpacingX, float pixelSpacingY, float /*reserved*/, float sliceThickness,
    int32_t* outSliceCount, double* outVolume) {
  quorvel::CalculateMaskVolume(quorvel::BestIsa(), slices, width, height, sliceCount,
                               pixelSpacingX, pixelSpacingY, sliceThickness,
                               outSliceCount, outVolume);
}

QUORVEL_API void QUORVEL_CALL E_CalculateMaskVolumeImprovedVersion(
    uint8_t* const* slices, int32_t width, int32_t height, int32_t sliceCount,
    float pixelSpacingX, float pixelSpacingY, float /*reserved*/, float sliceThickness,
    int32_t* outSliceCount, double* outVolume) {
  quorvel::CalculateMaskVolumeImproved(quorvel::BestIsa(), slices, width, height,
                                       sliceCount, pixelSpacingX, pixelSpacingY,
                                       sliceThickness, outSliceCount, outVolume);
}

}  // extern "C"
