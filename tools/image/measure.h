// measure.h -- counting marked voxels and labels slice by slice, once, every label at a
// time: a histogram of the stored values per slice, from which each label's per-slice
// counts go to the library's volume operations (library_calls.h).
#ifndef QUORVEL_TOOLS_IMAGE_MEASURE_H
#define QUORVEL_TOOLS_IMAGE_MEASURE_H

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "image/image.h"

namespace quorvel_tool {

// Per-slice counts of each value that occurs, keyed by the scaled label.
using SliceCounts = std::map<int64_t, std::vector<int64_t>>;

struct Counted {
  SliceCounts labels;            // with labels: each integer label (0 excluded)
  std::vector<int64_t> marked;   // every marked voxel (the chosen rule)
  size_t nonFinite = 0;
};

// What makes a voxel count, for a single mask.
struct MarkRule {
  std::optional<int64_t> label;
  std::optional<double> threshold;
  bool Marks(double scaled) const {
    if (!std::isfinite(scaled)) return false;
    if (label) return scaled == double(*label);
    if (threshold) return scaled >= *threshold;
    return scaled != 0;
  }
};

// The marked voxels of each slice along the third voxel axis, and with `labels` each
// label's; a non-integer label value is an error naming the file.
Counted CountSlices(const Image& image, const MarkRule& rule, bool labels);

// Each label's volume in mL (improved variant), for legends.
std::map<int64_t, double> LabelVolumesMl(const Image& labels);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IMAGE_MEASURE_H
