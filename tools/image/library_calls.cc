// library_calls.cc -- banded library calls and the volume of per-slice counts.
#include "image/library_calls.h"

#include <algorithm>

#include "quorvel.h"
#include "base/error.h"

namespace quorvel_tool {
namespace {

// Rows per call so that a band's `bytesPerPixel` buffer stays within the limit.
int64_t BandRows(int64_t width, size_t bytesPerPixel, size_t maxCallBytes) {
  // The lower bounds of 1 prevent a division by zero at width 0 and a band of no rows, which would
  // keep the callers' loops from advancing. A single row may therefore exceed maxCallBytes.
  const size_t row = std::max<size_t>(1, size_t(width) * bytesPerPixel);
  return int64_t(std::max<size_t>(1, maxCallBytes / row));
}

// A band cannot be smaller than one row, so a row of 3-byte pixels has to fit an int32 by itself.
void CheckWidth(int64_t width) {
  if (width > 0x7fffffff / 3) throw ToolError(kUnsupported, "a slice row of " + std::to_string(width) + " pixels is too wide");
}

}  // namespace

void RenderPixels(const int16_t* samples, int64_t width, int64_t height, const uint8_t* labels,
                  const uint32_t* colours, const uint8_t* colourIndex, float opacity, int16_t upper, int16_t lower,
                  uint8_t* bgr, size_t maxCallBytes) {
  CheckWidth(width);
  const int64_t band = BandRows(width, 3, maxCallBytes);
  for (int64_t row = 0; row < height; row += band) {
    const int64_t rows = std::min(band, height - row);
    const size_t first = size_t(row) * size_t(width);
    // Samples and labels advance by one element per pixel and bgr by three; the colour tables are
    // passed whole to each band.
    E_MakePixelData(samples + first, int32_t(width), int32_t(rows), labels + first, colours, colourIndex, opacity,
                    upper, lower, bgr + 3 * first);
  }
}

void BlendPixels(float alpha, size_t pixels, const uint8_t* base, const uint8_t* overlay, uint32_t key, uint8_t* out,
                 size_t maxCallBytes) {
  // Rounding down to whole pixels keeps a pixel's three bytes in the same call.
  const size_t run = std::max<size_t>(1, maxCallBytes / 3);
  for (size_t first = 0; first < pixels; first += run) {
    const size_t count = std::min(run, pixels - first);
    E_AddAlphaBlendingImage(alpha, int32_t(3 * count), 3, base + 3 * first, overlay + 3 * first, uint8_t(key >> 16),
                            uint8_t(key >> 8), uint8_t(key), out + 3 * first);
  }
}

void CapturePixels(const uint8_t* bgr, uint32_t colour, uint8_t* mask, uint8_t value, int64_t width, int64_t height,
                   size_t maxCallBytes) {
  CheckWidth(width);
  // Sized by the 3-byte pixels, the larger of the two buffers; the mask has one byte per pixel.
  const int64_t band = BandRows(width, 3, maxCallBytes);
  for (int64_t row = 0; row < height; row += band) {
    const int64_t rows = std::min(band, height - row);
    const size_t first = size_t(row) * size_t(width);
    E_PixelDataToMaskData(bgr + 3 * first, int32_t(colour), mask + first, value, int32_t(width), int32_t(rows), 3);
  }
}

// Counts {2, 0, 5} give widest = 5 and a run of five 1s and five 0s. Windows of five bytes
// starting at 3, 5 and 0 then hold 2, 0 and 5 marked bytes.
LibraryVolume VolumeFromCounts(const std::vector<int64_t>& counts, const float spacing[3], bool improved) {
  if (counts.size() > 0x7fffffff) throw ToolError(kUnsupported, "too many slices to measure");
  // Starts at 1 so that a stack with nothing marked still has planes of one byte.
  int64_t widest = 1;
  for (int64_t c : counts) widest = std::max(widest, c);
  if (widest > 0x7fffffff) throw ToolError(kUnsupported, "a slice with more than 2^31 marked voxels cannot be measured");
  // Marked bytes, then as many unmarked ones: the window starting `widest - c` bytes in
  // holds exactly c marked bytes.
  std::vector<uint8_t> run(size_t(2 * widest), 0);
  std::fill(run.begin(), run.begin() + widest, uint8_t(1));
  std::vector<uint8_t*> slices(counts.size());
  // Counts must not be negative: the offset then stays within 0 to widest, and a window ends
  // inside the run. The slices overlap in one buffer, so memory grows with the widest count and
  // not with the sum.
  for (size_t s = 0; s < counts.size(); ++s) slices[s] = run.data() + (widest - counts[s]);
  LibraryVolume result;
  const auto measure = improved ? E_CalculateMaskVolumeImprovedVersion : E_CalculateMaskVolume;
  // Each plane is passed as one row of widest pixels.
  measure(slices.data(), int32_t(widest), 1, int32_t(counts.size()), spacing[0], spacing[1], 0.0f, spacing[2],
          &result.nonEmpty, &result.volume);
  return result;
}

}  // namespace quorvel_tool
