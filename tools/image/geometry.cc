// geometry.cc -- grid alignment through the voxel-to-voxel affine, and the directions of a
// grid's voxel axes.
#include "image/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quorvel_tool {
namespace {

using Matrix = double[3][4];

// World in millimetres.
void InMillimetres(const Geometry& g, double out[3][4]) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) out[r][c] = g.affine[r][c] * g.mmPerUnit;
}

// Divides the adjugate by the determinant. It returns false, with inv untouched, when the
// determinant is not finite or below 1e-12 in size. That bound is absolute, not relative to the
// entries: Align passes affines in millimetres, so a cubic voxel of 0.001 mm, with determinant
// 1e-9, still passes.
bool Invert3(const double m[3][4], double inv[3][3]) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (!std::isfinite(det) || std::fabs(det) < 1e-12) return false;
  inv[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
  inv[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  inv[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  inv[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
  inv[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  inv[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  inv[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
  inv[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  inv[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  return true;
}

// A format may use fewer than four values, since printf ignores surplus arguments, but each
// conversion must take a double. Text beyond 159 characters is cut.
std::string Format(const char* format, double a, double b = 0, double c = 0, double d = 0) {
  char text[160];
  std::snprintf(text, sizeof text, format, a, b, c, d);
  return text;
}

std::string Sizes(const double v[3]) { return Format("%g x %g x %g mm", v[0], v[1], v[2]); }

// The angle between two direction frames, after matching their axes as well as possible.
double AngleDegrees(const double a[3][4], const double b[3][4]) {
  // Each axis of a is matched with the axis of b that has the largest absolute cosine, so a
  // reversed or swapped axis counts as aligned. The result is the largest of the three angles: a
  // turn of 10 degrees about z gives 10, 10 and 0, hence 10.
  double worst = 0;
  for (int c = 0; c < 3; ++c) {
    double la = 0, best = 0;
    for (int r = 0; r < 3; ++r) la += a[r][c] * a[r][c];
    for (int k = 0; k < 3; ++k) {
      double lb = 0, dot = 0;
      for (int r = 0; r < 3; ++r) {
        lb += b[r][k] * b[r][k];
        dot += a[r][c] * b[r][k];
      }
      best = std::max(best, std::fabs(dot) / std::sqrt(la * lb));
    }
    // Rounding can push the cosine of parallel axes just above 1, where acos would return NaN; the
    // min prevents that.
    worst = std::max(worst, std::acos(std::min(1.0, best)) * 180 / M_PI);
  }
  return worst;
}

}  // namespace

Layout OwnLayout(const Geometry& g) {
  Layout layout;
  layout.stride[0] = 1;
  layout.stride[1] = g.dim[0];
  // For a 4 x 5 x 6 grid the strides are 1, 4 and 20, so voxel (1, 2, 3) lies at 1 + 8 + 60 = 69.
  layout.stride[2] = g.dim[0] * g.dim[1];
  return layout;
}

Layout Align(const Image& reference, const Image& other, const GeometryOptions& options,
             std::vector<std::string>* warnings) {
  const Geometry& a = reference.geometry;
  const Geometry& b = other.geometry;
  const std::string what = other.path + ": its grid does not match " + reference.path + "'s: ";
  // Shared exit for each kind of mismatch: it throws, or with ignore it warns and returns the
  // reference's own layout. The dimensions must agree axis by axis even with ignore, because that
  // layout is then applied to the other image's voxels.
  const auto byIndex = [&](const std::string& difference) {
    if (a.dim[0] != b.dim[0] || a.dim[1] != b.dim[1] || a.dim[2] != b.dim[2])
      throw ToolError(kMismatch, what + "dimensions " + b.DimensionsText() + " differ from " + a.DimensionsText());
    if (!options.ignore) throw ToolError(kMismatch, what + difference + " (--ignore-geometry pairs voxels by index)");
    const std::string warning = what + difference + "; voxels are paired by index (--ignore-geometry)";
    if (warnings) warnings->push_back(warning);
    else std::fprintf(stderr, "warning: %s\n", warning.c_str());
    return OwnLayout(a);
  };

  double ma[3][4], mb[3][4], inverse[3][3];
  InMillimetres(a, ma);
  InMillimetres(b, mb);
  // Inverting ma only tests that it is regular, and it overwrites the inverse of mb. The repeated
  // call below restores that inverse, which the product needs.
  if (!Invert3(mb, inverse) || !Invert3(ma, inverse)) return byIndex("an affine is singular");
  Invert3(mb, inverse);
  // m = inverse(B) * A: reference voxel to other voxel.
  double m[3][4];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m[r][c] = inverse[r][0] * ma[0][c] + inverse[r][1] * ma[1][c] + inverse[r][2] * ma[2][c];
    m[r][3] = 0;
    // The origins are subtracted before the inverse is applied, so the last column is where the
    // reference's voxel (0, 0, 0) falls, in voxel units of the other grid.
    for (int k = 0; k < 3; ++k) m[r][3] += inverse[r][k] * (ma[k][3] - mb[k][3]);
  }

  // Each reference axis must run along one axis of the other grid, forward or back, at
  // the same spacing.
  int axisOf[3];
  int sign[3];
  bool permutation = true, used[3] = {false, false, false};
  // Column c is the step in the other grid for one step along reference axis c, and its largest
  // entry names the axis it follows. A column (0, -1, 0) gives axis 1 with sign -1.
  for (int c = 0; c < 3; ++c) {
    int best = 0;
    for (int r = 1; r < 3; ++r)
      if (std::fabs(m[r][c]) > std::fabs(m[best][c])) best = r;
    axisOf[c] = best;
    sign[c] = m[best][c] < 0 ? -1 : 1;
    // Two reference axes that follow the same axis of the other grid cannot be a permutation.
    if (used[best]) permutation = false;
    used[best] = true;
    for (int r = 0; r < 3; ++r) {
      const double want = r == best ? sign[c] : 0;
      // This catches differences in spacing as well as rotation: 1.1 mm against 1 mm leaves an
      // entry of 1.1 where 1 is wanted. The negated comparison makes a NaN entry fail too.
      if (!(std::fabs(m[r][c] - want) <= options.rotation)) permutation = false;
    }
  }
  if (!permutation) {
    double sa[3], sb[3];
    for (int c = 0; c < 3; ++c) {
      sa[c] = std::sqrt(ma[0][c] * ma[0][c] + ma[1][c] * ma[1][c] + ma[2][c] * ma[2][c]);
      sb[c] = std::sqrt(mb[0][c] * mb[0][c] + mb[1][c] * mb[1][c] + mb[2][c] * mb[2][c]);
    }
    const double angle = AngleDegrees(ma, mb);
    std::string difference;
    if (angle > 1e-3) difference = Format("its axes are rotated by %.3g degrees", angle);
    bool sizes = false;
    for (int c = 0; c < 3; ++c) sizes |= std::fabs(sa[c] - sb[c]) > options.rotation * sa[c];
    // Sizes are also named when no rotation was found, so that the message always states a
    // difference.
    if (sizes || difference.empty())
      difference += std::string(difference.empty() ? "" : "; ") + "voxel size " + Sizes(sb) + " differs from " + Sizes(sa);
    return byIndex(difference);
  }
  // Dimensions are compared through axisOf, so a 10 x 20 x 30 reference matches a 20 x 10 x 30
  // grid whose first two axes are swapped.
  for (int c = 0; c < 3; ++c)
    if (b.dim[axisOf[c]] != a.dim[c]) return byIndex("dimensions " + b.DimensionsText() + " differ from " + a.DimensionsText());

  // The reference's first voxel must land on the other grid's first (or, along a
  // reversed axis, last) voxel.
  double offset[3] = {0, 0, 0};
  bool shifted = false;
  for (int c = 0; c < 3; ++c) {
    const int r = axisOf[c];
    // Along a reversed axis of 100 voxels the reference's first voxel should fall at 99; landing
    // at 99.0005 leaves an offset of 0.0005 voxel, within the default tolerance.
    const double expected = sign[c] > 0 ? 0 : double(b.dim[r] - 1);
    offset[r] = m[r][3] - expected;
    if (!(std::fabs(offset[r]) <= options.translation)) shifted = true;
  }
  if (shifted) {
    double mm[3];
    // The offset is in voxels along the other grid's axes, so the columns of mb turn it into
    // millimetres in world space. It points from the expected place to the reference's voxel; the
    // negation below reports the other grid's shift relative to the reference.
    for (int k = 0; k < 3; ++k) mm[k] = mb[k][0] * offset[0] + mb[k][1] * offset[1] + mb[k][2] * offset[2];
    const double length = std::sqrt(mm[0] * mm[0] + mm[1] * mm[1] + mm[2] * mm[2]);
    // Rounded first, so that a coordinate that did not move reads 0.000 rather than -0.000.
    for (double& v : mm) v = std::round(-v * 1000) / 1000 + 0.0;
    return byIndex(Format("its origin is shifted by %.3f mm (x %+.3f, y %+.3f, z %+.3f mm)", length, mm[0], mm[1], mm[2]));
  }

  const Layout own = OwnLayout(b);
  Layout layout;
  layout.base = 0;
  for (int c = 0; c < 3; ++c) {
    const int r = axisOf[c];
    // A reversed axis is walked backwards from its last voxel. With 4 voxels along x the stride is
    // -1 and the base 3, so reference voxels 0 to 3 read stored voxels 3 to 0.
    layout.stride[c] = sign[c] * own.stride[r];
    if (sign[c] < 0) layout.base += (b.dim[r] - 1) * own.stride[r];
  }
  return layout;
}

AxisDirections DirectionsOf(const Geometry& g) {
  // Each voxel axis's direction cosines, then the one-to-one pairing with the world axes
  // that they agree with best (of the six), the first of equals winning.
  double cosine[3][3];  // [voxel axis][world axis]
  for (int a = 0; a < 3; ++a) {
    const double length = std::sqrt(g.affine[0][a] * g.affine[0][a] + g.affine[1][a] * g.affine[1][a] +
                                    g.affine[2][a] * g.affine[2][a]);
    // A column of zero length has no direction; it takes the world axis of its own number, which
    // also avoids dividing by zero.
    for (int w = 0; w < 3; ++w) cosine[a][w] = length > 0 ? g.affine[w][a] / length : (a == w ? 1 : 0);
  }
  static constexpr int kPairings[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
  int best = 0;
  double bestScore = -1;
  for (int p = 0; p < 6; ++p) {
    double score = 0;
    for (int a = 0; a < 3; ++a) score += std::fabs(cosine[a][kPairings[p][a]]);
    // The margin stops rounding noise from replacing an earlier pairing of equal score. At 45
    // degrees about z, {0, 1, 2} and {1, 0, 2} both score about 2.414, and the first is kept.
    if (score > bestScore + 1e-12) {
      bestScore = score;
      best = p;
    }
  }
  AxisDirections d;
  for (int a = 0; a < 3; ++a) {
    d.world[size_t(a)] = kPairings[best][a];
    d.voxel[size_t(kPairings[best][a])] = a;
    d.positive[size_t(a)] = cosine[a][kPairings[best][a]] >= 0;
  }
  return d;
}

std::array<std::string, 3> OrientationText(const Geometry& g) {
  static const char* const kText[3][2] = {{"Right-to-Left", "Left-to-Right"},
                                          {"Anterior-to-Posterior", "Posterior-to-Anterior"},
                                          {"Superior-to-Inferior", "Inferior-to-Superior"}};
  const AxisDirections d = DirectionsOf(g);
  std::array<std::string, 3> out;
  for (size_t a = 0; a < 3; ++a) out[a] = kText[d.world[a]][d.positive[a] ? 1 : 0];
  return out;
}

}  // namespace quorvel_tool
