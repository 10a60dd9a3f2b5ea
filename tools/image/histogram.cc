// histogram.cc -- a histogram of an image's scaled values and its percentiles.
#include "image/histogram.h"

#include <algorithm>
#include <cmath>

namespace quorvel_tool {

Histogram MakeHistogram(const Image& image, size_t bins) {
  Histogram h;
  h.counts.assign(std::max<size_t>(1, bins), 0);
  const size_t n = image.Voxels();
  double lo = INFINITY, hi = -INFINITY;
  image.Visit([&](const auto* v) {
    for (size_t i = 0; i < n; ++i) {
      const double x = image.Scaled(double(v[i]));
      if (!std::isfinite(x)) continue;
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  });
  // With no finite voxel the limits are still infinite and reversed; the histogram returns with
  // empty bins and a total of 0.
  if (!(lo <= hi)) return h;
  h.lowest = lo;
  h.highest = hi;
  // When all finite values are equal, a scale of 0 puts them in bin 0 instead of dividing by zero.
  const double scale = hi > lo ? double(h.counts.size()) / (hi - lo) : 0;
  const size_t last = h.counts.size() - 1;
  image.Visit([&](const auto* v) {
    for (size_t i = 0; i < n; ++i) {
      const double x = image.Scaled(double(v[i]));
      if (!std::isfinite(x)) continue;
      // The highest value computes to one past the end and is clamped: over 0..10 with 5 bins, 10
      // gives 5 and goes into bin 4.
      ++h.counts[std::min(last, size_t((x - lo) * scale))];
      ++h.total;
    }
  });
  return h;
}

double Histogram::Percentile(double fraction) const {
  if (total == 0) return 0;
  const double wanted = std::clamp(fraction, 0.0, 1.0) * double(total);
  const double width = (highest - lowest) / double(counts.size());
  double below = 0;
  for (size_t b = 0; b < counts.size(); ++b) {
    // Empty bins are skipped, which avoids dividing by zero. With counts {2, 2} over 0..4 and
    // fraction 0.75, wanted is 3, reached in bin 1 at 2 * (1 + 1/2) = 3.
    if (counts[b] > 0 && below + double(counts[b]) >= wanted)
      return lowest + width * (double(b) + (wanted - below) / double(counts[b]));
    below += double(counts[b]);
  }
  return highest;
}

std::vector<uint64_t> Histogram::Coarse(size_t bins) const {
  std::vector<uint64_t> out(bins, 0);
  if (bins == 0) return out;
  for (size_t b = 0; b < counts.size(); ++b) out[b * bins / counts.size()] += counts[b];
  return out;
}

}  // namespace quorvel_tool
