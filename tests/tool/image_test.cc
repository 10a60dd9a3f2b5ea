// image_test.cc -- the tool's image floor where files cannot reach cheaply: banded library
// calls on planes too large for one call, the volume of per-slice counts, grid alignment,
// views that follow the anatomy, and the voxel size of an affine.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <random>
#include <stdexcept>

#include "image/geometry.h"
#include "image/library_calls.h"
#include "image/view.h"
#include "quorvel.h"

namespace quorvel_tool {
namespace {

// Splitting into bands must give the bytes of one call; small limits stand in for the
// int32 byte counts that 27000 x 27000 slices exceed.
TEST(LibraryCalls, BandsGiveTheBytesOfOneCall) {
  std::mt19937 random(11);
  const int64_t width = 37, height = 23;
  const size_t n = size_t(width * height);
  std::vector<int16_t> samples(n);
  std::vector<uint8_t> labels(n), base(3 * n), overlay(3 * n);
  for (auto& s : samples) s = int16_t(random() % 4000 - 1000);
  for (auto& l : labels) l = uint8_t(random() % 4);
  for (auto& b : base) b = uint8_t(random());
  for (size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) overlay[3 * i + k] = i % 5 ? uint8_t(random()) : uint8_t(k == 1 ? 0 : 255);
  uint32_t colours[256] = {0, 0xFF0000, 0x00FF00, 0x123456};
  uint8_t index[256];
  for (int i = 0; i < 256; ++i) index[i] = uint8_t(i);

  for (size_t limit : {size_t(1), size_t(3 * width - 1), size_t(3 * width * 4 + 2), size_t(7)}) {
    std::vector<uint8_t> whole(3 * n), banded(3 * n);
    E_MakePixelData(samples.data(), int32_t(width), int32_t(height), labels.data(), colours, index, 0.3f, 2000, -200,
                    whole.data());
    RenderPixels(samples.data(), width, height, labels.data(), colours, index, 0.3f, 2000, -200, banded.data(), limit);
    EXPECT_EQ(whole, banded) << "render, limit " << limit;

    std::vector<uint8_t> blendWhole(3 * n), blendBanded(3 * n);
    E_AddAlphaBlendingImage(0.35f, int32_t(3 * n), 3, base.data(), overlay.data(), 255, 0, 255, blendWhole.data());
    BlendPixels(0.35f, n, base.data(), overlay.data(), 0xFF00FF, blendBanded.data(), limit);
    EXPECT_EQ(blendWhole, blendBanded) << "blend, limit " << limit;

    std::vector<uint8_t> maskWhole(n, 9), maskBanded(n, 9);
    E_PixelDataToMaskData(overlay.data(), 0xFF00FF, maskWhole.data(), 4, int32_t(width), int32_t(height), 3);
    CapturePixels(overlay.data(), 0xFF00FF, maskBanded.data(), 4, width, height, limit);
    EXPECT_EQ(maskWhole, maskBanded) << "capture, limit " << limit;
  }
}

// The volume from per-slice counts equals the library's volume of the real mask, in both
// variants, on spacings whose products are inexact.
TEST(LibraryCalls, VolumeFromCountsEqualsTheMaskItself) {
  std::mt19937 random(5);
  const int width = 19, height = 13, slices = 700;  // past the improved variant's 512 records
  std::vector<std::vector<uint8_t>> mask(slices, std::vector<uint8_t>(width * height));
  std::vector<uint8_t*> pointers;
  std::vector<int64_t> counts(slices, 0);
  for (int s = 0; s < slices; ++s) {
    const unsigned density = s % 9 == 0 ? 0 : random() % 100;
    for (auto& b : mask[s]) {
      b = random() % 100 < density ? uint8_t(1 + random() % 255) : 0;
      counts[s] += b != 0;
    }
    pointers.push_back(mask[s].data());
  }
  const float spacing[3] = {0.1f, 0.7f, 2.5f};
  for (bool improved : {false, true}) {
    int32_t slicesWant = -1;
    double volumeWant = -1;
    (improved ? E_CalculateMaskVolumeImprovedVersion : E_CalculateMaskVolume)(
        pointers.data(), width, height, slices, spacing[0], spacing[1], 0.0f, spacing[2], &slicesWant, &volumeWant);
    const LibraryVolume got = VolumeFromCounts(counts, spacing, improved);
    EXPECT_EQ(got.nonEmpty, slicesWant);
    EXPECT_EQ(std::memcmp(&got.volume, &volumeWant, sizeof volumeWant), 0) << got.volume << " vs " << volumeWant;
  }
}

Image Grid(int64_t nx, int64_t ny, int64_t nz, const double affine[3][4], const char* path) {
  Image image;
  image.path = path;
  image.geometry.dim[0] = nx;
  image.geometry.dim[1] = ny;
  image.geometry.dim[2] = nz;
  std::memcpy(image.geometry.affine, affine, sizeof image.geometry.affine);
  return image;
}

// Reference voxel (i, j, k) must reach the other image's voxel at the same world point.
TEST(Geometry, PermutedAndFlippedGridsMapVoxelForVoxel) {
  const double reference[3][4] = {{2, 0, 0, -10}, {0, 1, 0, 5}, {0, 0, 3, 1}};
  // Stored as (z, -x, y): other axis 0 runs along world z, axis 1 along -x, axis 2 along y.
  const double other[3][4] = {{0, -2, 0, -10 + 2 * 4}, {0, 0, 1, 5}, {3, 0, 0, 1}};
  const Image a = Grid(5, 6, 7, reference, "a"), b = Grid(7, 5, 6, other, "b");
  const Layout layout = Align(a, b, {});
  for (int64_t k = 0; k < 7; ++k)
    for (int64_t j = 0; j < 6; ++j)
      for (int64_t i = 0; i < 5; ++i) {
        const int64_t index = layout.base + i * layout.stride[0] + j * layout.stride[1] + k * layout.stride[2];
        const int64_t expected = k + 7 * ((4 - i) + 5 * j);  // other voxel (k, 4 - i, j)
        ASSERT_EQ(index, expected) << i << "," << j << "," << k;
      }
}

TEST(Geometry, OtherDifferencesAreRefusedByName) {
  const double reference[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}};
  const double c = std::cos(0.2), s = std::sin(0.2);
  const struct {
    double affine[3][4];
    int64_t nx;
    const char* says;
  } cases[] = {
      {{{1, 0, 0, 0.5}, {0, 1, 0, 0}, {0, 0, 1, 0}}, 4, "origin is shifted by 0.500 mm"},
      {{{2, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}, 4, "voxel size 2 x 1 x 1 mm differs"},
      {{{c, -s, 0, 0}, {s, c, 0, 0}, {0, 0, 1, 0}}, 4, "rotated by 11.5 degrees"},
      {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}}, 5, "dimensions 5 x 4 x 4 differ from 4 x 4 x 4"},
  };
  const Image a = Grid(4, 4, 4, reference, "a");
  for (const auto& test : cases) {
    const Image b = Grid(test.nx, 4, 4, test.affine, "b");
    try {
      Align(a, b, {});
      ADD_FAILURE() << "accepted: " << test.says;
    } catch (const ToolError& e) {
      EXPECT_EQ(e.code(), kMismatch);
      EXPECT_NE(std::string(e.what()).find(test.says), std::string::npos) << e.what();
    }
  }
  // Within the tolerance, a grid is the same grid.
  const double nudged[3][4] = {{1, 0, 0, 0.0005}, {0, 1.00005, 0, 0}, {0, 0, 1, 0}};
  EXPECT_EQ(Align(a, Grid(4, 4, 4, nudged, "b"), {}).stride[1], 4);
}


// One map from failure to exit code for main and for the files `volume` measures on its
// threads: out of memory is 4 wherever it happens.
TEST(Failure, EveryKindMapsToItsDocumentedCode) {
  const struct {
    std::exception_ptr error;
    ExitCode code;
    const char* message;
  } cases[] = {
      {std::make_exception_ptr(ToolError(kMismatch, "a.nii: grids differ")), kMismatch, "a.nii: grids differ"},
      {std::make_exception_ptr(std::bad_alloc()), kUnsupported, "m.nii: out of memory"},
      {std::make_exception_ptr(std::runtime_error("cannot")), kUnreadable, "m.nii: cannot"},
      {std::make_exception_ptr(42), kUnreadable, "m.nii: an unknown failure"},
  };
  for (const auto& c : cases) {
    const Failure failure = FailureOf(c.error, "m.nii");
    EXPECT_EQ(failure.code, c.code) << c.message;
    EXPECT_EQ(failure.message, c.message);
  }
}

// The world position of a voxel index of a grid.
std::array<double, 3> WorldOf(const Geometry& g, int64_t index) {
  const int64_t ijk[3] = {index % g.dim[0], index / g.dim[0] % g.dim[1], index / (g.dim[0] * g.dim[1])};
  std::array<double, 3> world;
  for (int r = 0; r < 3; ++r)
    world[size_t(r)] = g.affine[r][0] * double(ijk[0]) + g.affine[r][1] * double(ijk[1]) +
                       g.affine[r][2] * double(ijk[2]) + g.affine[r][3];
  return world;
}

// The same data stored in any of the 48 orders of its voxel axes (each permuted and
// perhaps flipped, the affine with them) shows every slice of every plane as the same
// picture: pixel for pixel the same world points, the same edge letters.
TEST(View, EveryReorientationShowsTheSamePicture) {
  for (const double turn : {0.0, 0.3}) {  // axis-aligned, and turned by 17 degrees about z
    Geometry base;
    base.dim[0] = 5, base.dim[1] = 6, base.dim[2] = 4;
    const double size[3] = {0.8, 1.2, 2.5}, c = std::cos(turn), s = std::sin(turn);
    const double direction[3][3] = {{c, s, 0}, {-s, c, 0}, {0, 0, 1}};
    for (int a = 0; a < 3; ++a)
      for (int r = 0; r < 3; ++r) base.affine[r][a] = direction[a][r] * size[a];
    base.affine[0][3] = -3, base.affine[1][3] = 7, base.affine[2][3] = 11;
    const int permutations[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto& p : permutations)
      for (int flips = 0; flips < 8; ++flips) {
        Geometry other;  // its axis a is base axis p[a], reversed where flips says
        for (int r = 0; r < 3; ++r) other.affine[r][3] = base.affine[r][3];
        for (int a = 0; a < 3; ++a) {
          const bool flip = (flips >> a) & 1;
          other.dim[a] = base.dim[p[a]];
          for (int r = 0; r < 3; ++r) {
            other.affine[r][a] = (flip ? -1 : 1) * base.affine[r][p[a]];
            if (flip) other.affine[r][3] += double(base.dim[p[a]] - 1) * base.affine[r][p[a]];
          }
        }
        for (const PlaneKind plane : {PlaneKind::kAxial, PlaneKind::kCoronal, PlaneKind::kSagittal}) {
          const int64_t slices = MakeView(base, plane, 0, "base").Slices(base);
          for (int64_t k = 0; k < slices; ++k) {
            const View a = MakeView(base, plane, k, "base"), b = MakeView(other, plane, k, "other");
            ASSERT_EQ(a.width, b.width);
            ASSERT_EQ(a.height, b.height);
            ASSERT_EQ(EdgeLetters(a), EdgeLetters(b));
            ASSERT_EQ(SlicePosition(a, base), SlicePosition(b, other));
            const Plane pa = PlaneOf(a, base, OwnLayout(base)), pb = PlaneOf(b, other, OwnLayout(other));
            for (int64_t r = 0; r < a.height; ++r)
              for (int64_t col = 0; col < a.width; ++col) {
                const auto wa = WorldOf(base, pa.Index(col, r)), wb = WorldOf(other, pb.Index(col, r));
                for (int w = 0; w < 3; ++w)
                  ASSERT_NEAR(wa[size_t(w)], wb[size_t(w)], 1e-9)
                      << PlaneName(plane) << " slice " << k << " pixel " << col << "," << r << " order " << p[0]
                      << p[1] << p[2] << " flips " << flips << " turn " << turn;
              }
          }
        }
      }
  }
}

// The planes as a radiological viewer shows them, on a grid stored as LPS: the patient's
// right on the left, anterior (or superior) at the top, slices counted from the left,
// posterior and inferior ends.
TEST(View, PlanesFaceTheViewerAsRadiologistsExpect) {
  Geometry lps;
  lps.dim[0] = 4, lps.dim[1] = 3, lps.dim[2] = 2;
  const double affine[3][4] = {{-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 1, 0}};
  std::memcpy(lps.affine, affine, sizeof affine);
  const auto world = [&](const View& v, int64_t c, int64_t r) { return WorldOf(lps, PlaneOf(v, lps, OwnLayout(lps)).Index(c, r)); };
  const View axial = MakeView(lps, PlaneKind::kAxial, 0, "lps");
  EXPECT_GT(world(axial, 0, 0)[0], world(axial, 1, 0)[0]);  // right to left
  EXPECT_GT(world(axial, 0, 0)[1], world(axial, 0, 1)[1]);  // anterior at the top
  const View sagittal = MakeView(lps, PlaneKind::kSagittal, 0, "lps");
  EXPECT_EQ(world(sagittal, 0, 0)[0], -3);                           // slice 0: the patient's leftmost
  EXPECT_GT(world(sagittal, 0, 0)[1], world(sagittal, 1, 0)[1]);     // anterior on the left
  EXPECT_GT(world(sagittal, 0, 0)[2], world(sagittal, 0, 1)[2]);     // superior at the top
  EXPECT_EQ(StoredPlane(lps), PlaneKind::kAxial);
  // A sagittal acquisition stored as (y, z, x): its slices are sagittal.
  Geometry stored;
  const double sagittalAffine[3][4] = {{0, 0, 1, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}};
  std::memcpy(stored.affine, sagittalAffine, sizeof sagittalAffine);
  EXPECT_EQ(StoredPlane(stored), PlaneKind::kSagittal);
  EXPECT_EQ(ParsePlane("x"), PlaneKind::kSagittal);
  EXPECT_EQ(ParsePlane("coronal"), PlaneKind::kCoronal);
  EXPECT_FALSE(ParsePlane("w"));
}

// The volume of a voxel is |det| of the affine, its in-plane sizes the column lengths, and
// z the spacing between slice planes, not a sheared slice step's length.
TEST(Geometry, VoxelSizeOfAnAffineIsItsVolumeAndPlaneSpacing) {
  const double tilt = 53.1 * M_PI / 180, step = 53.1;
  const double sheared[3][4] = {{2, 0, 0, 0}, {0, 2, step * std::sin(tilt), 0}, {0, 0, step * std::cos(tilt), 0}};
  double voxel[3];
  ASSERT_TRUE(VoxelSizeOfAffine(sheared, voxel));
  EXPECT_DOUBLE_EQ(voxel[0], 2);
  EXPECT_DOUBLE_EQ(voxel[1], 2);
  EXPECT_NEAR(voxel[2], step * std::cos(tilt), 1e-12);
  EXPECT_NEAR(voxel[0] * voxel[1] * voxel[2], 4 * step * std::cos(tilt), 1e-9);
  const double singular[3][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}};
  EXPECT_FALSE(VoxelSizeOfAffine(singular, voxel));
}

}  // namespace
}  // namespace quorvel_tool
