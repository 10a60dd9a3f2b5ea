// segment_test.cc -- the segmentation operations of the image floor against plain
// references: every voxel tested for the ball, a flood fill for the components, the
// brute-force minimum for the distance maps, discs for filling between slices, and small
// fixtures for the bounds and refusals of growing and for the statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "image/brush.h"
#include "image/components.h"
#include "image/distance.h"
#include "image/grow.h"
#include "image/interpolate.h"
#include "image/statistics.h"

namespace quorvel_tool {
namespace {

template <class T>
Image MakeImage(int64_t nx, int64_t ny, int64_t nz, VoxelType type, const std::vector<T>& values) {
  Image image;
  image.path = "fixture.nii";
  image.type = type;
  image.geometry.dim[0] = nx;
  image.geometry.dim[1] = ny;
  image.geometry.dim[2] = nz;
  image.data_.reset(new uint8_t[values.size() * sizeof(T)]);
  std::memcpy(image.data_.get(), values.data(), values.size() * sizeof(T));
  return image;
}

ExitCode CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ToolError& e) {
    return e.code();
  }
  return kOk;
}

// ---- growing -------------------------------------------------------------------------

// A 7 x 1 x 1 row: values 0 1 1 9 1 1 1, so that 9 walls the seed's side off.
TEST(Grow, StaysInTheRangeAndInTheBox) {
  const Image row = MakeImage<int16_t>(7, 1, 1, VoxelType::kInt16, {0, 1, 1, 9, 1, 1, 1});
  GrowOptions o;
  o.seeds = {{1, 0, 0}};
  o.range = {1, 1};
  EXPECT_EQ(Grow(row, o).voxels, (std::vector<size_t>{1, 2}));
  o.range = {1, 9};
  EXPECT_EQ(Grow(row, o).voxels.size(), 6u);
  o.box = VoxelBox{{0, 0, 0}, {3, 0, 0}};
  EXPECT_EQ(Grow(row, o).voxels, (std::vector<size_t>{1, 2, 3}));
}

// Diagonal neighbours join only with 26-connectivity; a count bound keeps whole layers.
TEST(Grow, ConnectivityAndTheCountBound) {
  // 3 x 3 x 1: marked (1) on the diagonal only.
  const Image diagonal = MakeImage<uint8_t>(3, 3, 1, VoxelType::kUint8, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  GrowOptions o;
  o.seeds = {{0, 0, 0}};
  o.range = {1, 1};
  EXPECT_EQ(Grow(diagonal, o).voxels.size(), 1u);
  o.connectivity = 26;
  const Region all = Grow(diagonal, o);
  EXPECT_EQ(all.voxels.size(), 3u);
  EXPECT_EQ(all.layers, 3);
  EXPECT_FALSE(all.stopped);
  // A 5 x 5 x 1 plane of ones from its centre: layers of 1, 8 and 16 voxels (26-connected).
  const Image plane = MakeImage<uint8_t>(5, 5, 1, VoxelType::kUint8, std::vector<uint8_t>(25, 1));
  o.seeds = {{2, 2, 0}};
  for (const auto& [bound, voxels, stopped] : std::vector<std::tuple<size_t, size_t, bool>>{
           {25, 25, false}, {24, 9, true}, {9, 9, true}, {8, 1, true}, {0, 0, true}}) {
    o.maxVoxels = bound;
    const Region r = Grow(plane, o);
    EXPECT_EQ(r.voxels.size(), voxels) << "bound " << bound;
    EXPECT_EQ(r.stopped, stopped) << "bound " << bound;
  }
}

TEST(Grow, RefusesWhatCannotGrow) {
  const Image row = MakeImage<float>(4, 1, 1, VoxelType::kFloat32, {1, std::nanf(""), 1, 1});
  const auto grow = [&](std::array<int64_t, 3> seed, ValueRange range, int connectivity) {
    GrowOptions o;
    o.seeds = {seed};
    o.range = range;
    o.connectivity = connectivity;
    return CodeOf([&] { Grow(row, o); });
  };
  EXPECT_EQ(grow({4, 0, 0}, {0, 2}, 6), kMismatch);   // outside the image
  EXPECT_EQ(grow({0, -1, 0}, {0, 2}, 6), kMismatch);
  EXPECT_EQ(grow({1, 0, 0}, {0, 2}, 6), kMismatch);   // a NaN seed is in no range
  EXPECT_EQ(grow({0, 0, 0}, {2, 3}, 6), kMismatch);   // the seed's value is outside
  EXPECT_EQ(grow({0, 0, 0}, {2, 0}, 6), kUsage);      // the range's ends reversed
  EXPECT_EQ(grow({0, 0, 0}, {0, 2}, 8), kUsage);
  GrowOptions o;
  o.seeds = {{0, 0, 0}};
  o.range = {0, 2};
  EXPECT_EQ(Grow(row, o).voxels.size(), 1u);  // NaN walls the rest off
}

// ---- brushes -------------------------------------------------------------------------

// Exactly the voxels whose centres lie within the radius, on grids whose voxels are
// anisotropic, permuted and sheared, against a test of every voxel in world coordinates.
TEST(Brush, BallHoldsExactlyTheVoxelsWithinTheRadius) {
  struct Case {
    double affine[3][4];
    std::array<double, 3> centre;
    double radius;
  };
  const std::vector<Case> cases = {
      {{{0.7, 0, 0, 0}, {0, 0.7, 0, 0}, {0, 0, 2.5, 0}}, {10, 11, 6}, 6.05},
      {{{0, -1.5, 0, 4}, {0.4, 0, 0, -3}, {0, 0, 3, 1}}, {9.5, 4.2, 2}, 5.03},       // permuted, flipped
      {{{0.8, 0, 0, 0}, {0, 0.8, 0.9, 0}, {0, 0, 2.5, 0}}, {12, 12, 5}, 7.3},       // sheared (tilted)
      {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}, {0, 0, 0}, 3.2},                 // at a corner: clipped
  };
  for (const Case& c : cases) {
    Geometry g;
    g.dim[0] = 24;
    g.dim[1] = 22;
    g.dim[2] = 13;
    std::memcpy(g.affine, c.affine, sizeof g.affine);
    const std::vector<size_t> got = BallVoxels(g, c.centre, c.radius);
    std::vector<size_t> want;
    const auto world = [&](double i, double j, double k, int r) {
      return g.affine[r][0] * i + g.affine[r][1] * j + g.affine[r][2] * k + g.affine[r][3];
    };
    size_t index = 0;
    for (int64_t k = 0; k < g.dim[2]; ++k)
      for (int64_t j = 0; j < g.dim[1]; ++j)
        for (int64_t i = 0; i < g.dim[0]; ++i, ++index) {
          double d2 = 0;
          for (int r = 0; r < 3; ++r) {
            const double d = world(double(i), double(j), double(k), r) - world(c.centre[0], c.centre[1], c.centre[2], r);
            d2 += d * d;
          }
          if (d2 <= c.radius * c.radius * (1 - 1e-12)) want.push_back(index);
          else if (d2 <= c.radius * c.radius * (1 + 1e-12)) ADD_FAILURE() << "a voxel on the sphere: pick another case";
        }
    EXPECT_EQ(got, want) << "radius " << c.radius;
    EXPECT_FALSE(want.empty());
  }
}

TEST(Brush, TheRangeKeepsTheVoxelsOfTheBrushAndComesFromTheCursor) {
  Image ct = MakeImage<int16_t>(4, 2, 1, VoxelType::kInt16, {0, 1024, 1064, 1100, 2000, 1030, 900, 1040});
  ct.scaled = true;
  ct.slope = 1;
  ct.intercept = -1024;  // HU: -1024 0 40 76 976 6 -124 16
  const ValueRange soft = RangeAround(ct, {2, 0, 0}, 40);  // 40 +- 40 HU
  EXPECT_EQ(soft.lower, 0);
  EXPECT_EQ(soft.upper, 80);
  std::vector<size_t> ball = {0, 1, 2, 3, 4, 5, 6, 7};
  KeepInRange(ct, soft, &ball);
  EXPECT_EQ(ball, (std::vector<size_t>{1, 2, 3, 5, 7}));
  // The plane form on a view whose columns run along y: (column c, row r) is voxel r + 4 c.
  const Plane plane{2, 4, 0, 4, 1};
  std::vector<uint8_t> mask = {1, 1, 1, 1, 1, 1, 0, 1};
  EXPECT_EQ(KeepInRange(ct, plane, soft, mask.data()), 3u);  // voxels 0, 4 and 6 (-1024, 976, -124 HU)
  EXPECT_EQ(mask, (std::vector<uint8_t>{0, 0, 1, 1, 1, 0, 0, 1}));
  EXPECT_EQ(CodeOf([&] { RangeAround(ct, {4, 0, 0}, 10); }), kMismatch);
}

TEST(Brush, WorldPointsFindTheirNearestVoxel) {
  Geometry g;
  g.dim[0] = g.dim[1] = g.dim[2] = 10;
  const double affine[3][4] = {{-2, 0, 0, 30}, {0, 2, 0, -10}, {0, 0, 3, 5}};
  std::memcpy(g.affine, affine, sizeof affine);
  EXPECT_EQ(VoxelAtWorld(g, {26.9, -3.1, 11}), (std::array<int64_t, 3>{2, 3, 2}));
  EXPECT_EQ(VoxelAtWorld(g, {31.1, -10, 5}), std::nullopt);  // half a voxel past x = 0
  g.mmPerUnit = 1000;  // a grid in metres
  EXPECT_EQ(VoxelAtWorld(g, {30000, -10000 + 4000, 5000}), (std::array<int64_t, 3>{0, 2, 0}));
}

// ---- components ----------------------------------------------------------------------

// The plain definition: a breadth-first flood from every unlabelled marked voxel.
std::vector<int64_t> FloodLabels(const std::vector<uint8_t>& marks, const int64_t dim[3], int connectivity) {
  std::vector<int64_t> labels(marks.size(), 0);
  int64_t next = 0;
  for (size_t start = 0; start < marks.size(); ++start) {
    if (!marks[start] || labels[start]) continue;
    labels[start] = ++next;
    std::deque<size_t> queue = {start};
    while (!queue.empty()) {
      const size_t i = queue.front();
      queue.pop_front();
      const int64_t x = int64_t(i) % dim[0], y = int64_t(i) / dim[0] % dim[1], z = int64_t(i) / dim[0] / dim[1];
      for (int64_t dz = -1; dz <= 1; ++dz)
        for (int64_t dy = -1; dy <= 1; ++dy)
          for (int64_t dx = -1; dx <= 1; ++dx) {
            const int steps = (dx != 0) + (dy != 0) + (dz != 0);
            if (steps == 0 || (connectivity == 6 && steps > 1)) continue;
            const int64_t xx = x + dx, yy = y + dy, zz = z + dz;
            if (xx < 0 || yy < 0 || zz < 0 || xx >= dim[0] || yy >= dim[1] || zz >= dim[2]) continue;
            const size_t j = size_t((zz * dim[1] + yy) * dim[0] + xx);
            if (marks[j] && !labels[j]) {
              labels[j] = next;
              queue.push_back(j);
            }
          }
    }
  }
  return labels;
}

TEST(Components, EqualAFloodFillOnRandomMasks) {
  std::mt19937 random(29);
  for (int density : {8, 30, 55}) {
    for (int connectivity : {6, 26}) {
      const int64_t dim[3] = {23, 17, 9};  // 23: runs cross the 8-byte words unevenly
      std::vector<uint8_t> marks(size_t(dim[0] * dim[1] * dim[2]));
      for (auto& m : marks) m = random() % 100 < unsigned(density) ? uint8_t(1 + random() % 255) : 0;
      const std::vector<int64_t> flood = FloodLabels(marks, dim, connectivity);
      const ComponentsResult got = FindComponents(marks.data(), dim, connectivity, 2);
      // The flood's components, by their first voxel, with size, centroid and box.
      std::map<int64_t, Component> want;
      std::map<int64_t, std::array<double, 3>> sums;
      for (size_t i = 0; i < flood.size(); ++i) {
        if (!flood[i]) continue;
        const int64_t c[3] = {int64_t(i) % dim[0], int64_t(i) / dim[0] % dim[1], int64_t(i) / dim[0] / dim[1]};
        auto [it, fresh] = want.try_emplace(flood[i]);
        Component& w = it->second;
        if (fresh) {
          w.first = i;
          w.lower = {c[0], c[1], c[2]};
          w.upper = w.lower;
        }
        ++w.voxels;
        for (int a = 0; a < 3; ++a) {
          sums[flood[i]][a] += double(c[a]);
          w.lower[a] = std::min(w.lower[a], c[a]);
          w.upper[a] = std::max(w.upper[a], c[a]);
        }
        w.sliceCounts.resize(size_t(c[2] - w.lower[2] + 1));
        ++w.sliceCounts[size_t(c[2] - w.lower[2])];
      }
      std::vector<Component> expected;
      size_t small = 0;
      for (auto& [label, w] : want) {
        if (w.voxels < 2) {
          ++small;
          continue;
        }
        for (int a = 0; a < 3; ++a) w.centroid[a] = sums[label][a] / double(w.voxels);
        expected.push_back(w);
      }
      std::stable_sort(expected.begin(), expected.end(),
                       [](const Component& a, const Component& b) { return a.voxels > b.voxels; });
      const std::string where = "density " + std::to_string(density) + ", " + std::to_string(connectivity);
      ASSERT_EQ(got.components.size(), expected.size()) << where;
      EXPECT_EQ(got.dropped, small) << where;
      for (size_t k = 0; k < expected.size(); ++k) {
        const Component &g = got.components[k], &w = expected[k];
        EXPECT_EQ(g.voxels, w.voxels) << where << ", component " << k;
        EXPECT_EQ(g.first, w.first) << where << ", component " << k;
        EXPECT_EQ(g.lower, w.lower);
        EXPECT_EQ(g.upper, w.upper);
        EXPECT_EQ(g.sliceCounts, w.sliceCounts);
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(g.centroid[a], w.centroid[a], 1e-12);
      }
      // The numbered map: each kept component's voxels hold its place, all others 0.
      std::vector<uint16_t> numbers(marks.size());
      got.Number(numbers.data(), numbers.size(), dim[0]);
      for (size_t i = 0; i < marks.size(); ++i) {
        uint16_t place = 0;
        for (size_t k = 0; k < expected.size() && flood[i]; ++k)
          if (flood[expected[k].first] == flood[i]) place = uint16_t(k + 1);
        ASSERT_EQ(numbers[i], place) << where << ", voxel " << i;
      }
    }
  }
}

// ---- distance maps and filling between slices -----------------------------------------

TEST(Distance, EqualsTheMinimumOverEveryFeature) {
  std::mt19937 random(7);
  for (const auto& [width, height, density, sx, sy] : std::vector<std::tuple<int64_t, int64_t, int, double, double>>{
           {31, 17, 5, 0.7, 0.7}, {16, 29, 30, 0.43, 1.9}, {1, 9, 20, 1, 1}, {12, 12, 0, 1, 1}, {40, 3, 90, 2.5, 0.3}}) {
    std::vector<uint8_t> feature(size_t(width * height));
    for (auto& f : feature) f = random() % 100 < unsigned(density);
    std::vector<double> got;
    SquaredDistances(feature.data(), width, height, sx, sy, &got);
    for (int64_t y = 0; y < height; ++y)
      for (int64_t x = 0; x < width; ++x) {
        double best = std::numeric_limits<double>::infinity();
        for (int64_t q = 0; q < height; ++q)
          for (int64_t p = 0; p < width; ++p)
            if (feature[size_t(q * width + p)])
              best = std::min(best, double((q - y) * (q - y)) * (sy * sy) + (sx * sx) * double((p - x) * (p - x)));
        ASSERT_EQ(got[size_t(y * width + x)], best) << width << "x" << height << " at " << x << "," << y;
      }
  }
}

// Discs of radius r1 and r2 (in mm) on two slices: the slices between hold discs whose
// radius varies linearly within a pixel; the painted slices, the slices outside their
// span and another label's voxels stay as they were.
TEST(Interpolate, DiscsBetweenTwoSlicesGrowLinearly) {
  for (const auto& [axis, r1, r2, spacing] : std::vector<std::tuple<int, double, double, double>>{
           {2, 3.0, 9.0, 1.0}, {0, 8.0, 2.0, 0.7}, {1, 5.0, 5.0, 1.3}}) {
    Geometry g;
    g.dim[0] = g.dim[1] = g.dim[2] = 40;
    for (int a = 0; a < 3; ++a) {
      g.affine[a][a] = spacing;
      g.voxel[a] = spacing;
    }
    int u, v;
    u = axis == 0 ? 1 : 0;
    v = axis == 2 ? 1 : 2;
    std::vector<uint8_t> mask(size_t(40 * 40 * 40), 0);
    const auto at = [&](int64_t s, int64_t pu, int64_t pv) {
      int64_t c[3];
      c[axis] = s;
      c[u] = pu;
      c[v] = pv;
      return size_t((c[2] * 40 + c[1]) * 40 + c[0]);
    };
    const int64_t a = 6, b = 30;
    const auto disc = [&](int64_t s, double radius) {
      for (int64_t pv = 0; pv < 40; ++pv)
        for (int64_t pu = 0; pu < 40; ++pu)
          if (std::hypot((pu - 20) * spacing, (pv - 19) * spacing) <= radius) mask[at(s, pu, pv)] = 3;
    };
    disc(a, r1);
    disc(b, r2);
    mask[at(18, 20, 19)] = 7;  // another label, in the middle of the gap
    const std::vector<size_t> fill = InterpolationFill(mask.data(), g, axis, 3);
    std::vector<uint8_t> filled = mask;
    for (size_t i : fill) {
      EXPECT_EQ(mask[i], 0) << "only empty voxels are filled";
      filled[i] = 3;
    }
    for (int64_t s = 0; s < 40; ++s) {
      double inside = 0, outside = std::numeric_limits<double>::infinity();
      size_t count = 0;
      for (int64_t pv = 0; pv < 40; ++pv)
        for (int64_t pu = 0; pu < 40; ++pu) {
          const double r = std::hypot((pu - 20) * spacing, (pv - 19) * spacing);
          const uint8_t value = filled[at(s, pu, pv)];
          if (s == a || s == b || s < a || s > b || value == 7) {
            EXPECT_EQ(value, mask[at(s, pu, pv)]) << "slice " << s;
            continue;
          }
          if (value == 3) {
            inside = std::max(inside, r);
            ++count;
          } else {
            outside = std::min(outside, r);
          }
        }
      if (s <= a || s >= b) continue;
      const double want = r1 + (r2 - r1) * double(s - a) / double(b - a);
      ASSERT_GT(count, 0u) << "slice " << s;
      // Every pixel within want - one pixel is filled, none beyond want + one pixel.
      EXPECT_GE(outside, want - spacing) << "axis " << axis << ", slice " << s;
      EXPECT_LE(inside, want + spacing) << "axis " << axis << ", slice " << s;
    }
  }
}

// ---- statistics ----------------------------------------------------------------------

TEST(Statistics, PerLabelWithScalingNonFiniteValuesAndEvenCounts) {
  // Labels 1, 2 and 5 over a float image with a NaN, and the same image stored as int16
  // with a negative slope.
  const Image labels = MakeImage<uint8_t>(6, 1, 1, VoxelType::kUint8, {1, 1, 2, 2, 2, 5});
  const Image floats = MakeImage<float>(6, 1, 1, VoxelType::kFloat32, {4, 1, -2, std::nanf(""), 6, std::nanf("")});
  const auto own = OwnLayout(labels.geometry);
  std::map<int64_t, ValueStatistics> s = IntensityStatistics(labels, std::nullopt, floats, own);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[1].finite, 2);
  EXPECT_EQ(s[1].mean, 2.5);
  EXPECT_EQ(s[1].sd, 1.5);  // divided by the count
  EXPECT_EQ(s[1].median, 2.5);
  EXPECT_EQ(s[2].finite, 2);
  EXPECT_EQ(s[2].min, -2);
  EXPECT_EQ(s[2].max, 6);
  EXPECT_EQ(s[5].finite, 0);
  EXPECT_TRUE(std::isnan(s[5].mean));

  Image stored = MakeImage<int16_t>(6, 1, 1, VoxelType::kInt16, {4, 1, -2, 7, 6, 0});
  stored.scaled = true;
  stored.slope = -2;
  stored.intercept = 10;  // 2 8 14 -4 -2 10
  s = IntensityStatistics(labels, std::nullopt, stored, own);
  EXPECT_EQ(s[2].finite, 3);
  EXPECT_EQ(s[2].min, -4);
  EXPECT_EQ(s[2].max, 14);
  EXPECT_EQ(s[2].median, -2);
  EXPECT_DOUBLE_EQ(s[2].mean, 8.0 / 3);
  EXPECT_DOUBLE_EQ(s[2].sd, std::sqrt(((14 - 8.0 / 3) * (14 - 8.0 / 3) + (-4 - 8.0 / 3) * (-4 - 8.0 / 3) +
                                       (-2 - 8.0 / 3) * (-2 - 8.0 / 3)) / 3));
  // One mask, the marked voxels keyed 0; a reversed layout pairs voxel i with 5 - i.
  Layout reversed;
  reversed.base = 5;
  reversed.stride[0] = -1;
  s = IntensityStatistics(labels, MarkRule{2, std::nullopt}, stored, reversed);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].finite, 3);
  EXPECT_EQ(s[0].min, -4);  // stored 7, 1, -2 -> -4, 8, 14
  EXPECT_EQ(s[0].max, 14);
}

}  // namespace
}  // namespace quorvel_tool
