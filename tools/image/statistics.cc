// statistics.cc -- each label's stored values gathered once, then summed in two passes
// (mean, then squared deviations) with compensation, and the median found by selection.
// Scaling is linear, so the figures of the stored values are scaled at the end.
#include "image/statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "image/slices.h"

namespace quorvel_tool {
namespace {

// A sum that carries what each addition rounds away (Neumaier's form of Kahan's).
class Sum {
 public:
  // The low bits that the addition drops are recovered from whichever operand is larger in
  // magnitude, since the smaller one is the one that gets rounded. With sum_ = 1e16 and x = 1, t
  // stays 1e16 and carry_ gains (1e16 - 1e16) + 1 = 1. The order of these operations matters:
  // algebraically the correction is zero, so regrouping it would lose it.
  void Add(double x) {
    const double t = sum_ + x;
    carry_ += std::fabs(sum_) >= std::fabs(x) ? (sum_ - t) + x : (x - t) + sum_;
    sum_ = t;
  }
  double Value() const { return sum_ + carry_; }

 private:
  double sum_ = 0, carry_ = 0;
};

template <class T>
bool Finite(const Image& image, T stored) {
  // A stored integer cannot be non-finite, but a finite stored value can still overflow once
  // scaled, hence the second test for every type.
  if constexpr (std::is_floating_point<T>::value) {
    if (!std::isfinite(stored)) return false;
  }
  return std::isfinite(image.Scaled(double(stored)));
}

// Expects only values that passed Finite, and reorders the list in place while selecting the
// median.
template <class T>
ValueStatistics Describe(const Image& image, std::vector<T>& values) {
  ValueStatistics s;
  s.finite = int64_t(values.size());
  // Returning here keeps the division by n and the dereferenced minimum and maximum below from
  // meeting an empty list.
  if (values.empty()) {
    s.mean = s.sd = s.min = s.median = s.max = std::numeric_limits<double>::quiet_NaN();
    return s;
  }
  const double n = double(values.size());
  Sum sum;
  for (T v : values) sum.Add(double(v));
  const double mean = sum.Value() / n;
  Sum squares;
  for (T v : values) {
    const double d = double(v) - mean;
    squares.Add(d * d);
  }
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  const double lowest = double(*low), highest = double(*high);
  const size_t middle = values.size() / 2;
  // Selection leaves nothing larger in front of the middle position, so for an even count the
  // lower middle value is the maximum of that front part. For 7, 1, 5, 3 the middle index is 2 and
  // holds 5, the front part's maximum is 3, and the median is 4.
  std::nth_element(values.begin(), values.begin() + ptrdiff_t(middle), values.end());
  double median = double(values[middle]);
  if (values.size() % 2 == 0) {
    const double below = double(*std::max_element(values.begin(), values.begin() + ptrdiff_t(middle)));
    median = (below + median) / 2;
  }
  s.mean = image.Scaled(mean);
  // The intercept moves all values alike and drops out of the spread; only the size of the slope
  // counts.
  s.sd = std::fabs(image.scaled ? image.slope : 1.0) * std::sqrt(squares.Value() / n);
  // A negative slope turns the largest stored value into the smallest scaled one: stored 1 to 5
  // with slope -2 and intercept 0 gives -10 to -2.
  s.min = image.Scaled(image.slope < 0 && image.scaled ? highest : lowest);
  s.max = image.Scaled(image.slope < 0 && image.scaled ? lowest : highest);
  s.median = image.Scaled(median);
  return s;
}

// Labels stored unscaled in 8 or 16 bits: each label's list found by its value, no
// conversion, no lookup.
template <class T, class L>
std::map<int64_t, ValueStatistics> GatherByValue(const Image& labels, const L* stored, const Image& image,
                                                 const T* voxels, const Layout& layout) {
  const Geometry& g = labels.geometry;
  std::vector<std::vector<T>> values(size_t(1) << (8 * sizeof(L)));
  // Keeps a label whose voxels are all non-finite in the result, with a finite count of 0.
  std::vector<uint8_t> present(values.size(), 0);
  size_t i = 0;
  for (int64_t z = 0; z < g.dim[2]; ++z)
    for (int64_t y = 0; y < g.dim[1]; ++y) {
      const int64_t row = layout.base + y * layout.stride[1] + z * layout.stride[2];
      // Labels are read in storage order through i, while the layout's strides find the matching
      // image voxel.
      for (int64_t x = 0; x < g.dim[0]; ++x, ++i) {
        const size_t label = std::make_unsigned_t<L>(stored[i]);
        if (!label) continue;
        present[label] = 1;
        const T value = voxels[row + x * layout.stride[0]];
        if (Finite(image, value)) values[label].push_back(value);
      }
    }
  std::map<int64_t, ValueStatistics> out;
  // Undoes the unsigned indexing: an int8 label of -1 was gathered at index 255 and is keyed as -1
  // again.
  for (size_t label = 1; label < values.size(); ++label)
    if (present[label]) out[int64_t(L(std::make_unsigned_t<L>(label)))] = Describe(image, values[label]);
  return out;
}

template <class T>
std::map<int64_t, ValueStatistics> Gather(const Image& labels, const std::optional<MarkRule>& rule, const Image& image,
                                          const T* voxels, const Layout& layout) {
  if (!rule && !labels.scaled) {
    // The whole map, read here if it is read on demand.
    const uint8_t* stored = labels.Visit([](const auto* p) { return reinterpret_cast<const uint8_t*>(p); });
    switch (labels.type) {
      case VoxelType::kUint8: return GatherByValue(labels, stored, image, voxels, layout);
      case VoxelType::kInt8: return GatherByValue(labels, reinterpret_cast<const int8_t*>(stored), image, voxels, layout);
      case VoxelType::kUint16:
        return GatherByValue(labels, reinterpret_cast<const uint16_t*>(stored), image, voxels, layout);
      case VoxelType::kInt16:
        return GatherByValue(labels, reinterpret_cast<const int16_t*>(stored), image, voxels, layout);
      default: break;
    }
  }
  const Geometry& g = labels.geometry;
  std::unordered_map<int64_t, std::vector<T>> values;
  std::vector<int64_t> plane(g.PlaneVoxels());
  std::vector<uint8_t> marks(rule ? g.PlaneVoxels() : 0);
  int64_t lastLabel = 0;
  // Remembers the list of the latest label, so a run of equal labels needs one lookup. The pointer
  // survives later insertions because rehashing an unordered_map does not move its elements.
  std::vector<T>* last = nullptr;
  for (int64_t z = 0; z < g.dim[2]; ++z) {
    const Plane storage = StoragePlane(g, OwnLayout(g), z);
    if (rule) {
      ForEachVoxel(labels, storage, [&](size_t i, auto stored) { marks[i] = rule->Marks(labels.Scaled(double(stored))); });
    } else {
      LabelPlane(labels, storage, plane.data());
    }
    size_t i = 0;
    for (int64_t y = 0; y < g.dim[1]; ++y) {
      const int64_t row = layout.base + y * layout.stride[1] + z * layout.stride[2];
      for (int64_t x = 0; x < g.dim[0]; ++x, ++i) {
        const int64_t label = rule ? (marks[i] ? 0 : -1) : plane[i];
        // With a rule, 0 is the key of marked voxels and -1 means unmarked; without one, 0 is the
        // excluded background.
        if (rule ? label < 0 : label == 0) continue;
        const T stored = voxels[row + x * layout.stride[0]];
        if (!Finite(image, stored)) {
          values[label];  // present, with no finite value
          continue;
        }
        if (!last || label != lastLabel) {
          last = &values[label];
          lastLabel = label;
        }
        last->push_back(stored);
      }
    }
  }
  std::map<int64_t, ValueStatistics> out;
  for (auto& [label, list] : values) out[label] = Describe(image, list);
  return out;
}

}  // namespace

std::map<int64_t, ValueStatistics> IntensityStatistics(const Image& labels, const std::optional<MarkRule>& rule,
                                                       const Image& image, const Layout& layout) {
  return image.Visit([&](const auto* voxels) { return Gather(labels, rule, image, voxels, layout); });
}

}  // namespace quorvel_tool
