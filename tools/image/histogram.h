// histogram.h -- the distribution of an image's finite scaled values over its whole range,
// for the viewer's window controls, and the percentile windows read from it.
#ifndef QUORVEL_TOOLS_IMAGE_HISTOGRAM_H
#define QUORVEL_TOOLS_IMAGE_HISTOGRAM_H

#include <cstdint>
#include <vector>

#include "image/image.h"

namespace quorvel_tool {

struct Histogram {
  double lowest = 0, highest = 0;  // the finite scaled values' range
  std::vector<uint64_t> counts;    // equal bins over [lowest, highest], the last closed
  uint64_t total = 0;              // finite voxels

  // The value that `fraction` (0..1) of the finite voxels lie at or below, to a bin's
  // width (linear within the bin). With no finite voxel, 0.
  double Percentile(double fraction) const;
  // The counts in `bins` coarser bins (bins dividing counts.size()).
  std::vector<uint64_t> Coarse(size_t bins) const;
};

// Two passes over the voxels: their range, then their bins.
Histogram MakeHistogram(const Image& image, size_t bins = 4096);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IMAGE_HISTOGRAM_H
