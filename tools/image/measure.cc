// measure.cc -- the one-pass count of every label, slice by slice.
#include "image/measure.h"

#include <type_traits>
#include <unordered_map>

#include "image/library_calls.h"
#include "image/slices.h"

namespace quorvel_tool {
namespace {

// Adds one slice's histogram (stored value -> count) to the per-slice tables.
template <class T>
void AddSlice(const Image& image, const MarkRule& rule, bool allLabels, size_t z, size_t slices, T value, uint64_t count,
              Counted* out) {
  double scaled = image.Scaled(double(value));
  if (!std::isfinite(scaled)) {
    out->nonFinite += count;
    return;
  }
  if (rule.Marks(scaled)) out->marked[z] += int64_t(count);
  if (allLabels && scaled != 0) {
    const int64_t label = LabelValue(image, scaled);
    auto& perSlice = out->labels[label];
    if (perSlice.empty()) perSlice.resize(slices);
    perSlice[z] += int64_t(count);
  }
}

// Slice by slice: an image read on demand is read one slice at a time.
template <class T>
void CountTyped(const Image& image, const MarkRule& rule, bool allLabels, Counted* out) {
  const size_t plane = image.geometry.PlaneVoxels(), slices = size_t(image.geometry.dim[2]);
  out->marked.assign(slices, 0);
  if constexpr (sizeof(T) <= 2 && std::is_integral<T>::value) {
    // Every value has its bin; four interleaved tables keep repeated values from
    // waiting on each other's increments.
    constexpr size_t kBins = size_t(1) << (8 * sizeof(T));
    std::vector<uint32_t> bins(4 * kBins, 0);
    for (size_t z = 0; z < slices; ++z) {
      const T* v = reinterpret_cast<const T*>(image.StoredSlice(int64_t(z)));
      size_t i = 0;
      using Key = std::make_unsigned_t<T>;
      for (; i + 4 <= plane; i += 4) {
        ++bins[Key(v[i])];
        ++bins[kBins + Key(v[i + 1])];
        ++bins[2 * kBins + Key(v[i + 2])];
        ++bins[3 * kBins + Key(v[i + 3])];
      }
      for (; i < plane; ++i) ++bins[Key(v[i])];
      for (size_t b = 0; b < kBins; ++b) {
        const uint64_t count = uint64_t(bins[b]) + bins[kBins + b] + bins[2 * kBins + b] + bins[3 * kBins + b];
        if (count == 0) continue;
        bins[b] = bins[kBins + b] = bins[2 * kBins + b] = bins[3 * kBins + b] = 0;
        AddSlice(image, rule, allLabels, z, slices, T(Key(b)), count, out);
      }
    }
  } else {
    std::unordered_map<T, uint64_t> bins;
    for (size_t z = 0; z < slices; ++z) {
      bins.clear();
      const T* v = reinterpret_cast<const T*>(image.StoredSlice(int64_t(z)));
      for (size_t i = 0; i < plane; ++i) {
        if constexpr (std::is_floating_point<T>::value) {
          // NaN never equals itself, so it cannot be a key: count it apart. -0 and 0 are one key.
          if (v[i] != v[i]) {
            ++out->nonFinite;
            continue;
          }
        }
        ++bins[v[i]];
      }
      for (const auto& [value, count] : bins) AddSlice(image, rule, allLabels, z, slices, value, count, out);
    }
  }
}

}  // namespace

Counted CountSlices(const Image& image, const MarkRule& rule, bool labels) {
  Counted counted;
  image.VisitSlice(0, [&](const auto* first) {
    CountTyped<std::remove_const_t<std::remove_pointer_t<decltype(first)>>>(image, rule, labels, &counted);
  });
  return counted;
}

std::map<int64_t, double> LabelVolumesMl(const Image& labels) {
  const Geometry& g = labels.geometry;
  if (!g.VoxelSizeUsable()) throw ToolError(kUnsupported, labels.path + ": the voxel size is unusable for volumes");
  const Counted counted = CountSlices(labels, MarkRule{}, true);
  const float spacing[3] = {float(g.voxel[0]), float(g.voxel[1]), float(g.voxel[2])};
  const double unit3 = g.mmPerUnit * g.mmPerUnit * g.mmPerUnit;
  std::map<int64_t, double> out;
  for (const auto& [label, counts] : counted.labels) out[label] = VolumeFromCounts(counts, spacing, true).volume * unit3 / 1000;
  return out;
}

}  // namespace quorvel_tool
