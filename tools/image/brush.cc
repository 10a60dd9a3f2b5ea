// brush.cc -- balls through the affine, and the intensity bound of a brush.
#include "image/brush.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace quorvel_tool {
namespace {

// The affine's 3x3 in mm and its inverse; false where it is singular or not finite.
bool MillimetreMatrices(const Geometry& g, double m[3][3], double inverse[3][3]) {
  // Only the 3x3 part is scaled. The translation column stays out, so a caller that maps absolute
  // points must subtract it first, as VoxelAtWorld does.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m[r][c] = g.affine[r][c] * g.mmPerUnit;
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  // On false, `inverse` is left unwritten, so callers must stop here.
  if (!std::isfinite(det) || det == 0) return false;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      // The cofactor of (c, r), over the determinant.
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      // The cyclic indices carry the cofactor's sign, so no separate (-1)^(r+c) is needed: r = 0,
      // c = 1 gives m[2][1] * m[0][2] - m[2][2] * m[0][1], already negated.
      inverse[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
    }
  return true;
}

}  // namespace

std::vector<size_t> BallVoxels(const Geometry& g, const std::array<double, 3>& centre, double radiusMm) {
  // Written as a negated test so that NaN is refused too.
  if (!(std::isfinite(radiusMm) && radiusMm > 0)) throw ToolError(kUnsupported, "a ball's radius must be positive");
  double m[3][3], inverse[3][3];
  if (!MillimetreMatrices(g, m, inverse)) throw ToolError(kUnsupported, "the grid's affine is singular: no ball can be drawn");
  for (double c : centre)
    if (!std::isfinite(c)) throw ToolError(kUnsupported, "a ball's centre must be finite");
  // A world offset w within the ball moves voxel axis a by (inverse w)[a], at most the
  // radius times the length of that row of the inverse.
  int64_t lower[3], upper[3];
  for (int a = 0; a < 3; ++a) {
    // With 2 mm voxels along an unsheared axis the row's length is 0.5, so a radius of 5 mm
    // reaches 2.5 voxels; around centre 10 that leaves voxels 8 to 12.
    const double reach = radiusMm * std::sqrt(inverse[a][0] * inverse[a][0] + inverse[a][1] * inverse[a][1] +
                                              inverse[a][2] * inverse[a][2]);
    lower[a] = int64_t(std::max(0.0, std::ceil(centre[a] - reach)));
    // A ball wholly off the grid leaves upper below lower on some axis, so the loops don't run and
    // the result is empty.
    upper[a] = int64_t(std::min(double(g.dim[a] - 1), std::floor(centre[a] + reach)));
  }
  std::vector<size_t> voxels;
  const double r2 = radiusMm * radiusMm;
  // z outermost and x innermost make the indices come out in increasing order.
  for (int64_t z = lower[2]; z <= upper[2]; ++z)
    for (int64_t y = lower[1]; y <= upper[1]; ++y)
      for (int64_t x = lower[0]; x <= upper[0]; ++x) {
        // A difference of two voxel positions, so the affine's translation cancels and `m` alone
        // turns it into millimetres.
        const double d[3] = {x - centre[0], y - centre[1], z - centre[2]};
        double sum = 0;
        for (int r = 0; r < 3; ++r) {
          const double w = m[r][0] * d[0] + m[r][1] * d[1] + m[r][2] * d[2];
          sum += w * w;
        }
        // The box only bounds the ball; this test decides, and a centre exactly on the surface
        // counts as inside.
        if (sum <= r2) voxels.push_back((size_t(z) * size_t(g.dim[1]) + size_t(y)) * size_t(g.dim[0]) + size_t(x));
      }
  return voxels;
}

void KeepInRange(const Image& image, const ValueRange& range, std::vector<size_t>* voxels) {
  image.Visit([&](const auto* stored) {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(stored)>>;
    const InRange<T> inRange(image, range);
    // remove_if keeps the order of what stays, so a list from BallVoxels remains increasing.
    voxels->erase(std::remove_if(voxels->begin(), voxels->end(), [&](size_t i) { return !inRange(stored[i]); }),
                  voxels->end());
  });
}

size_t KeepInRange(const Image& image, const Plane& plane, const ValueRange& range, uint8_t* mask) {
  size_t cleared = 0;
  image.Visit([&](const auto* stored) {
    using T = std::remove_const_t<std::remove_pointer_t<decltype(stored)>>;
    const InRange<T> inRange(image, range);
    // `i` steps through the mask in screen order, while plane.Index finds the same pixel in
    // storage, where the strides may differ.
    size_t i = 0;
    for (int64_t r = 0; r < plane.height; ++r)
      for (int64_t c = 0; c < plane.width; ++c, ++i)
        if (mask[i] && !inRange(stored[plane.Index(c, r)])) {
          mask[i] = 0;
          ++cleared;
        }
  });
  return cleared;
}

ValueRange RangeAround(const Image& image, const std::array<int64_t, 3>& v, double halfWidth) {
  const Geometry& g = image.geometry;
  // Checked before the index is formed, since a negative coordinate would wrap in size_t.
  for (int a = 0; a < 3; ++a)
    if (v[a] < 0 || v[a] >= g.dim[a])
      throw ToolError(kMismatch, image.path + ": the voxel " + std::to_string(v[0]) + "," + std::to_string(v[1]) + "," +
                                     std::to_string(v[2]) + " lies outside the image");
  if (!(std::isfinite(halfWidth) && halfWidth >= 0)) throw ToolError(kMismatch, "a range's width must be 0 or more");
  const size_t index = (size_t(v[2]) * size_t(g.dim[1]) + size_t(v[1])) * size_t(g.dim[0]) + size_t(v[0]);
  const double value = image.Visit([&](const auto* stored) { return image.Scaled(double(stored[index])); });
  if (!std::isfinite(value)) throw ToolError(kMismatch, image.path + ": the voxel under the cursor has no finite value");
  return {value - halfWidth, value + halfWidth};
}

std::optional<std::array<int64_t, 3>> VoxelAtWorld(const Geometry& g, const std::array<double, 3>& mm) {
  double m[3][3], inverse[3][3];
  if (!MillimetreMatrices(g, m, inverse)) return std::nullopt;
  double offset[3];
  // World = m * voxel + translation, so the translation comes off before the inverse is applied.
  for (int r = 0; r < 3; ++r) offset[r] = mm[r] - g.affine[r][3] * g.mmPerUnit;
  std::array<int64_t, 3> voxel;
  for (int a = 0; a < 3; ++a) {
    const double v = inverse[a][0] * offset[0] + inverse[a][1] * offset[1] + inverse[a][2] * offset[2];
    const double nearest = std::floor(v + 0.5);
    // Tested as a double, before the cast. With 10 voxels, v = -0.5 rounds to 0 and is accepted,
    // while 9.5 rounds to 10 and is refused.
    if (!std::isfinite(v) || nearest < 0 || nearest > double(g.dim[a] - 1)) return std::nullopt;
    voxel[a] = int64_t(nearest);
  }
  return voxel;
}

}  // namespace quorvel_tool
