// measure.cc -- the one-pass count of every label, slice by slice.
#include "image/measure.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "image/library_calls.h"
#include "image/slices.h"

namespace quorvel_tool {
namespace {

// The slices of an image in order. One read on demand is read a run of slices ahead on a
// second thread while the run before it is counted, so that inflating a .nii.gz overlaps
// the counting; an image held whole is only pointed into.
class SliceStream {
 public:
  explicit SliceStream(const Image& image)
      : image_(image), slices_(image.geometry.dim[2]), sliceBytes_(image.geometry.PlaneVoxels() * TypeSize(image.type)) {
    ahead_ = !image.Whole() && image.source_ && slices_ > 1 && sliceBytes_ > 0;
    if (!ahead_) return;
    run_ = int64_t(std::max<size_t>(1, kRunBytes / sliceBytes_));
    for (std::vector<uint8_t>& b : buffers_) b.resize(size_t(run_) * sliceBytes_);
    Start(0);
  }
  ~SliceStream() {
    if (worker_.joinable()) worker_.join();
  }
  SliceStream(const SliceStream&) = delete;
  SliceStream& operator=(const SliceStream&) = delete;

  // Slice z, asked for in order from 0.
  const uint8_t* Get(int64_t z) {
    if (!ahead_) return image_.StoredSlice(z);
    const int64_t run = z / run_;
    if (z % run_ == 0) {
      worker_.join();
      if (error_) std::rethrow_exception(error_);
      if ((run + 1) * run_ < slices_) Start(run + 1);
    }
    return buffers_[size_t(run & 1)].data() + size_t(z % run_) * sliceBytes_;
  }

 private:
  static constexpr size_t kRunBytes = size_t(4) << 20;

  void Start(int64_t run) {
    const int64_t first = run * run_, count = std::min(run_, slices_ - first);
    uint8_t* out = buffers_[size_t(run & 1)].data();
    worker_ = std::thread([this, first, count, out] {
      try {
        image_.source_->Read(first, count, out);
      } catch (...) {
        error_ = std::current_exception();
      }
    });
  }

  const Image& image_;
  int64_t slices_, run_ = 1;
  size_t sliceBytes_;
  bool ahead_ = false;
  std::vector<uint8_t> buffers_[2];
  std::thread worker_;
  std::exception_ptr error_;
};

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
  SliceStream stream(image);
  if constexpr (sizeof(T) <= 2 && std::is_integral<T>::value) {
    // Every value has its bin; four interleaved tables keep repeated values from
    // waiting on each other's increments.
    constexpr size_t kBins = size_t(1) << (8 * sizeof(T));
    std::vector<uint32_t> bins(4 * kBins, 0);
    for (size_t z = 0; z < slices; ++z) {
      const T* v = reinterpret_cast<const T*>(stream.Get(int64_t(z)));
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
      const T* v = reinterpret_cast<const T*>(stream.Get(int64_t(z)));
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
  switch (image.type) {
    case VoxelType::kUint8: CountTyped<uint8_t>(image, rule, labels, &counted); break;
    case VoxelType::kInt8: CountTyped<int8_t>(image, rule, labels, &counted); break;
    case VoxelType::kUint16: CountTyped<uint16_t>(image, rule, labels, &counted); break;
    case VoxelType::kInt16: CountTyped<int16_t>(image, rule, labels, &counted); break;
    case VoxelType::kUint32: CountTyped<uint32_t>(image, rule, labels, &counted); break;
    case VoxelType::kInt32: CountTyped<int32_t>(image, rule, labels, &counted); break;
    case VoxelType::kUint64: CountTyped<uint64_t>(image, rule, labels, &counted); break;
    case VoxelType::kInt64: CountTyped<int64_t>(image, rule, labels, &counted); break;
    case VoxelType::kFloat32: CountTyped<float>(image, rule, labels, &counted); break;
    case VoxelType::kFloat64: CountTyped<double>(image, rule, labels, &counted); break;
  }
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
