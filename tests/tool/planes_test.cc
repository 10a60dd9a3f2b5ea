// planes_test.cc -- the image floor's plane conversions against their definitions, and
// images read on demand against the same images held whole. The typed loops of MarkPlane,
// LabelBytePlane and LabelPlane must give, for every stored type, scaling, threshold and
// plane, the bytes (or the error) of the per-voxel expression in double they replaced.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "image/geometry.h"
#include "image/slices.h"
#include "image/view.h"

namespace quorvel_tool {
namespace {

constexpr int64_t kDim[3] = {7, 5, 3};

template <class T>
constexpr VoxelType TypeOf() {
  if (std::is_same<T, uint8_t>::value) return VoxelType::kUint8;
  if (std::is_same<T, int8_t>::value) return VoxelType::kInt8;
  if (std::is_same<T, uint16_t>::value) return VoxelType::kUint16;
  if (std::is_same<T, int16_t>::value) return VoxelType::kInt16;
  if (std::is_same<T, uint32_t>::value) return VoxelType::kUint32;
  if (std::is_same<T, int32_t>::value) return VoxelType::kInt32;
  if (std::is_same<T, uint64_t>::value) return VoxelType::kUint64;
  if (std::is_same<T, int64_t>::value) return VoxelType::kInt64;
  if (std::is_same<T, float>::value) return VoxelType::kFloat32;
  return VoxelType::kFloat64;
}

// A 7x5x3 volume of the type's edges (lowest, highest, 0, +-1, 255, 256, ...) and values
// near the thresholds and slopes below, then seeded random ones.
template <class T>
std::vector<T> Voxels(uint32_t seed) {
  using L = std::numeric_limits<T>;
  std::vector<T> v = {L::lowest(), L::max(), T(0), T(1), T(-1), T(2), T(3), T(40), T(41), T(45), T(80), T(81),
                      T(90), T(255), T(256), T(-2), T(-7), T(-8), T(127), T(L::max() - 1), T(L::lowest() + 1)};
  if constexpr (std::is_floating_point<T>::value) {
    v.push_back(L::quiet_NaN());
    v.push_back(L::infinity());
    v.push_back(T(2.5));
  }
  std::mt19937_64 random(seed);
  while (v.size() < size_t(kDim[0] * kDim[1] * kDim[2])) {
    const uint64_t bits = random();
    if constexpr (std::is_floating_point<T>::value) v.push_back(T(int64_t(bits % 600) - 300) / T(2));
    else if (bits & 1) v.push_back(T(int64_t(bits >> 8) % 300));
    else v.push_back(T(bits >> 1));
  }
  return v;
}

template <class T>
Image WholeImage(const std::vector<T>& voxels, bool scaled, double slope, double intercept) {
  Image image;
  image.path = "test.nii";
  for (int a = 0; a < 3; ++a) image.geometry.dim[a] = kDim[a];
  image.type = TypeOf<T>();
  image.scaled = scaled;
  image.slope = slope;
  image.intercept = intercept;
  image.data_.reset(new uint8_t[voxels.size() * sizeof(T)]);
  std::memcpy(image.data_.get(), voxels.data(), voxels.size() * sizeof(T));
  return image;
}

// The planes the commands ask for: a storage slice, its columns reversed (a flipped
// grid), and planes across the slices (coronal and sagittal views).
std::vector<Plane> Planes(const Geometry& g) {
  std::vector<Plane> planes = {StoragePlane(g, OwnLayout(g), 0), StoragePlane(g, OwnLayout(g), 1)};
  Layout flipped = OwnLayout(g);
  flipped.base = g.dim[0] - 1;
  flipped.stride[0] = -1;
  planes.push_back(StoragePlane(g, flipped, 2));
  for (PlaneKind kind : {PlaneKind::kCoronal, PlaneKind::kSagittal})
    planes.push_back(PlaneOf(MakeView(g, kind, 1, "test.nii"), g, OwnLayout(g)));
  return planes;
}

// The definitions: the per-voxel expression in double.
template <class T>
double StoredAt(const std::vector<T>& v, const Plane& p, int64_t c, int64_t r) {
  return double(v[size_t(p.Index(c, r))]);
}
uint8_t MarkOf(const Image& image, double stored, std::optional<double> threshold) {
  if (!std::isfinite(stored)) return 0;
  const double value = image.Scaled(stored);
  return threshold ? value >= *threshold : value != 0;
}

// The message of the ToolError f throws, or nothing.
std::string Thrown(const std::function<void()>& f) {
  try {
    f();
    return "";
  } catch (const ToolError& e) {
    return e.what();
  }
}

template <class T>
void CheckType() {
  struct Scaling {
    bool scaled;
    double slope, intercept;
  };
  // Slopes that round (3 and a large intercept) and that reverse the order (negative).
  const Scaling scalings[] = {{false, 1, 0}, {true, 0.5, -3}, {true, -2, 0.25}, {true, 3, -1e18}, {true, 1e-300, 0},
                              {true, -0.5, 0}};
  const std::optional<double> thresholds[] = {std::nullopt, 0.0, 2.5, -7.0, 40.0, 1e300, -1e300, 1.8446744073709552e19};
  const std::vector<T> voxels = Voxels<T>(11);
  for (const Scaling& s : scalings) {
    const Image image = WholeImage(voxels, s.scaled, s.slope, s.intercept);
    for (const Plane& plane : Planes(image.geometry)) {
      const size_t n = plane.Pixels();
      const std::string where = std::string(TypeName(image.type)) + " slope " + std::to_string(s.slope) +
                                " intercept " + std::to_string(s.intercept) + " plane base " +
                                std::to_string(plane.base) + " stride " + std::to_string(plane.colStride);
      for (const std::optional<double>& t : thresholds) {
        std::vector<uint8_t> got(n, 7), want(n, 9);
        MarkPlane(image, plane, t, got.data());
        for (int64_t r = 0; r < plane.height; ++r)
          for (int64_t c = 0; c < plane.width; ++c)
            want[size_t(r * plane.width + c)] = MarkOf(image, StoredAt(voxels, plane, c, r), t);
        EXPECT_EQ(got, want) << where << " threshold " << (t ? std::to_string(*t) : "none");
      }
      // Labels: the bytes, or the first voxel's error in pixel order.
      std::vector<uint8_t> bytes(n), wantBytes(n);
      const std::string error = Thrown([&] { LabelBytePlane(image, plane, bytes.data()); });
      const std::string wantError = Thrown([&] {
        for (int64_t r = 0; r < plane.height; ++r)
          for (int64_t c = 0; c < plane.width; ++c) {
            const double stored = StoredAt(voxels, plane, c, r);
            const double value = std::isfinite(stored) ? image.Scaled(stored) : 0;
            if (!(value >= 0 && value <= 255 && value == std::floor(value))) {
              char text[32];
              std::snprintf(text, sizeof text, "%.10g", value);
              throw ToolError(kUnsupported, image.path + ": value " + text + " is not a label from 0 to 255");
            }
            wantBytes[size_t(r * plane.width + c)] = uint8_t(value);
          }
      });
      EXPECT_EQ(error, wantError) << where;
      if (error.empty()) {
        EXPECT_EQ(bytes, wantBytes) << where;
      }
      // Integer labels: unscaled integers exactly as stored.
      if (!s.scaled && std::is_integral<T>::value) {
        std::vector<int64_t> labels(n);
        const std::string labelError = Thrown([&] { LabelPlane(image, plane, labels.data()); });
        bool beyond = false;
        for (int64_t r = 0; r < plane.height; ++r)
          for (int64_t c = 0; c < plane.width; ++c) {
            const T v = voxels[size_t(plane.Index(c, r))];
            if constexpr (std::is_same<T, uint64_t>::value) beyond |= v > uint64_t(INT64_MAX);
            if (labelError.empty()) {
              EXPECT_EQ(labels[size_t(r * plane.width + c)], int64_t(v)) << where;
            }
          }
        EXPECT_EQ(!labelError.empty(), beyond) << where << ": " << labelError;
      }
    }
  }
}

TEST(Planes, TypedConversionsGiveTheDefinitionsBytes) {
  CheckType<uint8_t>();
  CheckType<int8_t>();
  CheckType<uint16_t>();
  CheckType<int16_t>();
  CheckType<uint32_t>();
  CheckType<int32_t>();
  CheckType<uint64_t>();
  CheckType<int64_t>();
  CheckType<float>();
  CheckType<double>();
}

// The first value that is no byte label is the one named, whatever the type.
TEST(Planes, LabelBytesNameTheFirstValueBeyondAByte) {
  const auto error = [](auto first, auto second) {
    using T = decltype(first);
    std::vector<T> voxels(size_t(kDim[0] * kDim[1] * kDim[2]), T(7));
    voxels[3] = first;
    voxels[4] = second;
    const Image image = WholeImage(voxels, false, 1, 0);
    std::vector<uint8_t> out(size_t(kDim[0] * kDim[1]));
    const std::string message = Thrown([&] { LabelBytePlane(image, StoragePlane(image.geometry, OwnLayout(image.geometry), 0), out.data()); });
    if (message.empty()) return std::to_string(out[3]) + "," + std::to_string(out[4]);
    return message.substr(message.find("value"));
  };
  EXPECT_EQ(error(int16_t(255), int16_t(256)), "value 256 is not a label from 0 to 255");
  EXPECT_EQ(error(int16_t(0), int16_t(255)), "0,255");
  EXPECT_EQ(error(int8_t(-1), int8_t(300 - 256)), "value -1 is not a label from 0 to 255");
  EXPECT_EQ(error(uint32_t(256), uint32_t(5000)), "value 256 is not a label from 0 to 255");
  EXPECT_EQ(error(uint64_t(1) << 63, uint64_t(3)), "value 9.223372037e+18 is not a label from 0 to 255");
  EXPECT_EQ(error(int64_t(-256), int64_t(3)), "value -256 is not a label from 0 to 255");
}

// Slices from a vector, counting what is asked for.
class VectorSlices : public SliceSource {
 public:
  VectorSlices(std::vector<uint8_t> bytes, size_t sliceBytes) : bytes_(std::move(bytes)), slice_(sliceBytes) {}
  void Read(int64_t first, int64_t count, uint8_t* out) override {
    ++reads;
    slices += count;
    std::memcpy(out, bytes_.data() + size_t(first) * slice_, size_t(count) * slice_);
  }
  int reads = 0;
  int64_t slices = 0;

 private:
  std::vector<uint8_t> bytes_;
  size_t slice_;
};

TEST(Planes, ReadOnDemandGivesTheWholeVolumesPlanesReadingOnlyTheirSlices) {
  const std::vector<int16_t> voxels = Voxels<int16_t>(5);
  const Image whole = WholeImage(voxels, true, 2, 1);
  Image lazy = WholeImage(voxels, true, 2, 1);
  std::vector<uint8_t> bytes(lazy.data_.get(), lazy.data_.get() + voxels.size() * 2);
  lazy.data_.reset();
  auto* source = new VectorSlices(bytes, size_t(kDim[0] * kDim[1]) * 2);
  lazy.source_.reset(source);
  const auto values = [](const Image& image, const Plane& plane) {
    std::vector<double> out;
    ForEachVoxel(image, plane, [&](size_t, auto v) { out.push_back(double(v)); });
    return out;
  };
  const std::vector<Plane> planes = Planes(lazy.geometry);
  // The storage slices first: slices 0 and 1, each read once, alone, and again from what
  // is kept; then slice 2 (the flipped plane).
  for (int pass = 0; pass < 2; ++pass)
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(values(lazy, planes[i]), values(whole, planes[i])) << i;
  EXPECT_EQ(source->reads, 2);
  EXPECT_EQ(values(lazy, planes[2]), values(whole, planes[2]));
  EXPECT_EQ(source->slices, 3);
  EXPECT_FALSE(lazy.Whole());
  // A plane across the slices reads the volume whole, once.
  for (size_t i = 3; i < planes.size(); ++i) EXPECT_EQ(values(lazy, planes[i]), values(whole, planes[i])) << i;
  EXPECT_TRUE(lazy.Whole());
  EXPECT_EQ(source->slices, 3 + kDim[2]);
}

}  // namespace
}  // namespace quorvel_tool
