// statistics.h -- the intensities under each label: how many voxels have a finite scaled
// value, and their mean, standard deviation, minimum, median and maximum.
#ifndef QUORVEL_TOOLS_IMAGE_STATISTICS_H
#define QUORVEL_TOOLS_IMAGE_STATISTICS_H

#include <cstdint>
#include <map>
#include <optional>

#include "image/geometry.h"
#include "image/image.h"
#include "image/measure.h"

namespace quorvel_tool {

struct ValueStatistics {
  int64_t finite = 0;  // voxels with a finite value; the others are left out
  // Of those values: the standard deviation divides by their count (the spread of these
  // voxels, not an estimate for a larger population); the median of an even count is the
  // mean of the two middle values. NaN without a finite value.
  double mean = 0, sd = 0, min = 0, median = 0, max = 0;
};

// The statistics of `image`'s scaled values under each integer label of `labels` (label 0
// excluded), or with `rule`, under the voxels it marks (keyed 0); `layout` places the image's
// voxels on the labels' grid (geometry.h's Align).
std::map<int64_t, ValueStatistics> IntensityStatistics(const Image& labels, const std::optional<MarkRule>& rule,
                                                       const Image& image, const Layout& layout);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IMAGE_STATISTICS_H
