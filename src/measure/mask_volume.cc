// mask_volume.cc -- mask volume measurement: marked-byte counts scaled to a volume,
// in the simple and the improved variant.
#include "common/convert.h"
#include "kernels.h"
#include "quorvel.h"

namespace quorvel {

uint64_t CountMarked_Plain(const uint8_t* plane, size_t n) {
  uint64_t count = 0;
  for (size_t i = 0; i < n; ++i) count += plane[i] != 0;
  return count;
}

void CalculateMaskVolume(Isa isa, uint8_t* const* slices, int32_t width, int32_t height,
                         int32_t sliceCount, float pixelSpacingX, float pixelSpacingY,
                         float sliceThickness, int32_t* outSliceCount, double* outVolume) {
  const CountMarkedFn count_marked = CountMarkedKernel(isa);
  const size_t n = PlaneSize(width, height);
  int32_t nonEmpty = 0;
  // Rounded to single after every slice: callers compare volumes bit for bit.
  float areaSum = 0.0f;
  for (int32_t s = 0; s < sliceCount; ++s) {
    const uint64_t marked = n ? count_marked(slices[s], n) : 0;
    if (marked == 0) continue;
    ++nonEmpty;
    areaSum = static_cast<float>(
        (static_cast<double>(marked) * pixelSpacingX) * pixelSpacingY + areaSum);
  }
  // With no marked slice sliceThickness is never used, so even a non-finite one gives 0.
  const double volume =
      nonEmpty > 0 ? static_cast<double>(sliceThickness) * areaSum : 0.0;
  *outSliceCount = nonEmpty;
  *outVolume = volume;
}

namespace {

struct SliceRecord {
  int32_t sliceIndex;
  int32_t voxelCount;  // saturated; the area below is formed from the exact count
  double sliceArea;    // a single-precision value held as a double
};

constexpr int kRecordTableSize = 512;

SliceRecord MakeSliceRecord(int32_t sliceIndex, uint64_t marked, float pixelSpacingX,
                            float pixelSpacingY) {
  SliceRecord record;
  record.sliceIndex = sliceIndex;
  record.voxelCount = marked > INT32_MAX ? INT32_MAX : static_cast<int32_t>(marked);
  record.sliceArea = static_cast<float>(
      (static_cast<double>(marked) * pixelSpacingX) * pixelSpacingY);
  return record;
}

double SumRecords(const SliceRecord* table, int count, float sliceThickness,
                  double total) {
  for (int k = 0; k < count; ++k)
    total = static_cast<double>(sliceThickness) * table[k].sliceArea + total;
  return total;
}

}  // namespace

void CalculateMaskVolumeImproved(Isa isa, uint8_t* const* slices, int32_t width,
                                 int32_t height, int32_t sliceCount, float pixelSpacingX,
                                 float pixelSpacingY, float sliceThickness,
                                 int32_t* outSliceCount, double* outVolume) {
  const CountMarkedFn count_marked = CountMarkedKernel(isa);
  const size_t n = PlaneSize(width, height);
  SliceRecord table[kRecordTableSize];
  int filled = 0;
  int32_t records = 0;
  double total = 0.0;
  for (int32_t s = 0; s < sliceCount; ++s) {
    const uint64_t marked = n ? count_marked(slices[s], n) : 0;
    if (marked == 0) continue;
    // A full table is summed and reused: the total is the same, in the same order, as
    // with one table of any length, and a stack of any depth fits.
    if (filled == kRecordTableSize) {
      total = SumRecords(table, filled, sliceThickness, total);
      filled = 0;
    }
    table[filled++] = MakeSliceRecord(s, marked, pixelSpacingX, pixelSpacingY);
    ++records;
  }
  total = SumRecords(table, filled, sliceThickness, total);
  *outSliceCount = records;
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
