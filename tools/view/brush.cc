// brush.cc -- a round brush along a path, row by row. On each row the pixels a segment's
// capsule covers form one run (the capsule is convex); its ends are estimated in closed
// form and then settled by BrushCovers itself, so that the runs give exactly the pixels
// the definition gives. Runs of all segments meet in one difference array per row. The 3-D
// brush looks at each voxel of the path's box once, against every segment in world mm.
#include "view/brush.h"

#include <algorithm>
#include <cmath>

namespace quorvel_tool {
namespace {

struct Span {
  double lo = INFINITY, hi = -INFINITY;
  void Add(double a, double b) {
    if (a > b) std::swap(a, b);
    lo = std::min(lo, a);
    hi = std::max(hi, b);
  }
};

// The x (in mm from a) of the points at height py (in mm from a) within r of the segment
// from a to a + (dx, dy): the union of the discs at both ends and the band between them.
Span CapsuleRow(double py, double dx, double dy, double r) {
  Span span;
  const double r2 = r * r;
  if (py * py <= r2) {
    const double h = std::sqrt(r2 - py * py);
    span.Add(-h, h);
  }
  const double qy = py - dy;
  if (qy * qy <= r2) {
    const double h = std::sqrt(r2 - qy * qy);
    span.Add(dx - h, dx + h);
  }
  const double length = std::hypot(dx, dy);
  if (length > 0) {
    const double ux = dx / length, uy = dy / length;
    // Along the segment: 0 <= x ux + py uy <= length; across it: |py ux - x uy| <= r.
    double lo = -INFINITY, hi = INFINITY;
    if (ux != 0) {
      const double a = -py * uy / ux, b = (length - py * uy) / ux;
      lo = std::max(lo, std::min(a, b));
      hi = std::min(hi, std::max(a, b));
    } else if (py * uy < 0 || py * uy > length) {
      return span;
    }
    if (uy != 0) {
      const double a = (py * ux - r) / uy, b = (py * ux + r) / uy;
      lo = std::max(lo, std::min(a, b));
      hi = std::min(hi, std::max(a, b));
    } else if (std::fabs(py * ux) > r) {
      return span;
    }
    if (lo <= hi) span.Add(lo, hi);
  }
  return span;
}

}  // namespace

bool BrushCovers(int64_t column, int64_t row, const std::array<double, 2>& a, const std::array<double, 2>& b,
                 double du, double dv, double radiusMm) {
  const double px = (double(column) + 0.5 - a[0]) * du, py = (double(row) + 0.5 - a[1]) * dv;
  const double dx = (b[0] - a[0]) * du, dy = (b[1] - a[1]) * dv;
  const double length2 = dx * dx + dy * dy;
  const double t = length2 > 0 ? std::clamp((px * dx + py * dy) / length2, 0.0, 1.0) : 0.0;
  const double ex = px - t * dx, ey = py - t * dy;
  return ex * ex + ey * ey <= radiusMm * radiusMm;
}

std::vector<uint8_t> BrushMask(int64_t width, int64_t height, double du, double dv, const BrushPath& path) {
  const double r = path.radiusMm;
  if (!(r > 0 && r <= 500)) throw BadRequest("radius must be from 0 to 500 mm");
  if (path.points.empty()) throw BadRequest("a stroke needs at least one point");
  if (path.points.size() > kMaxStrokePoints)
    throw TooLarge("a stroke has at most " + std::to_string(kMaxStrokePoints) + " points");
  if (!(du > 0 && dv > 0 && std::isfinite(du) && std::isfinite(dv))) throw BadRequest("the voxel size is unusable");
  for (const auto& p : path.points)
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || std::fabs(p[0]) > 1e6 || std::fabs(p[1]) > 1e6)
      throw BadRequest("stroke points must be finite and near the slice");
  // Segments from each point to the next (a lone point is a segment of no length), with
  // the rows each can reach.
  const size_t segments = std::max<size_t>(1, path.points.size() - 1);
  std::vector<int64_t> first(segments), last(segments);
  uint64_t work = uint64_t(width) * uint64_t(height);
  for (size_t s = 0; s < segments; ++s) {
    const auto& a = path.points[s];
    const auto& b = path.points[std::min(s + 1, path.points.size() - 1)];
    const double reach = r / dv + 1;
    first[s] = std::max<int64_t>(0, int64_t(std::floor(std::min(a[1], b[1]) - reach)));
    last[s] = std::min<int64_t>(height - 1, int64_t(std::ceil(std::max(a[1], b[1]) + reach)));
    work += uint64_t(height) + uint64_t(std::max<int64_t>(0, last[s] - first[s] + 1));
  }
  if (work > kMaxBrushWork) throw TooLarge("this stroke covers too much of the slice at once; paint it in parts");
  std::vector<uint8_t> mask(size_t(width) * size_t(height), 0);
  std::vector<int32_t> runs(size_t(width) + 1);
  for (int64_t y = 0; y < height; ++y) {
    bool any = false;
    std::fill(runs.begin(), runs.end(), 0);
    for (size_t s = 0; s < segments; ++s) {
      if (y < first[s] || y > last[s]) continue;
      const auto& a = path.points[s];
      const auto& b = path.points[std::min(s + 1, path.points.size() - 1)];
      const Span span = CapsuleRow((double(y) + 0.5 - a[1]) * dv, (b[0] - a[0]) * du, (b[1] - a[1]) * dv, r);
      if (!(span.lo <= span.hi)) continue;
      // Columns whose centres fall in the span, widened by one each way, then settled.
      int64_t x0 = std::max<int64_t>(0, int64_t(std::ceil(span.lo / du + a[0] - 0.5)) - 1);
      int64_t x1 = std::min<int64_t>(width - 1, int64_t(std::floor(span.hi / du + a[0] - 0.5)) + 1);
      const auto covers = [&](int64_t x) { return BrushCovers(x, y, a, b, du, dv, r); };
      while (x0 > 0 && covers(x0 - 1)) --x0;
      while (x0 <= x1 && !covers(x0)) ++x0;
      while (x1 + 1 < width && covers(x1 + 1)) ++x1;
      while (x1 >= x0 && !covers(x1)) --x1;
      if (x0 > x1) continue;
      ++runs[size_t(x0)];
      --runs[size_t(x1) + 1];
      any = true;
    }
    if (!any) continue;
    int32_t depth = 0;
    uint8_t* out = mask.data() + size_t(y) * size_t(width);
    for (int64_t x = 0; x < width; ++x) out[x] = (depth += runs[size_t(x)]) > 0;
  }
  return mask;
}

}  // namespace quorvel_tool

namespace quorvel_tool {
namespace {

// The affine's 3x3 in mm, and for each voxel axis how far one mm of the world can move
// along it (the length of that row of the inverse); false where it is singular.
bool MillimetreReach(const Geometry& g, double m[3][3], double reach[3]) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m[r][c] = g.affine[r][c] * g.mmPerUnit;
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (!std::isfinite(det) || det == 0) return false;
  for (int a = 0; a < 3; ++a) {
    double sum = 0;
    for (int c = 0; c < 3; ++c) {
      // Row a of the inverse: the cofactors of column a, over the determinant.
      const int r1 = (a + 1) % 3, r2 = (a + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
      const double v = (m[c1][r1] * m[c2][r2] - m[c1][r2] * m[c2][r1]) / det;
      sum += v * v;
    }
    reach[a] = std::sqrt(sum);
  }
  return true;
}

}  // namespace

std::vector<size_t> CapsuleVoxels(const Geometry& g, const std::vector<std::array<double, 3>>& points, double radiusMm) {
  if (!(radiusMm > 0 && radiusMm <= 500)) throw BadRequest("radius must be from 0 to 500 mm");
  if (points.empty()) throw BadRequest("a stroke needs at least one point");
  if (points.size() > kMaxStrokePoints)
    throw TooLarge("a stroke has at most " + std::to_string(kMaxStrokePoints) + " points");
  double m[3][3], reach[3];
  if (!MillimetreReach(g, m, reach)) throw BadRequest("the grid's affine is singular: no ball can be drawn");
  int64_t lower[3], upper[3];
  for (int a = 0; a < 3; ++a) {
    double lo = INFINITY, hi = -INFINITY;
    for (const auto& p : points) {
      if (!std::isfinite(p[a]) || std::fabs(p[a]) > 1e6) throw BadRequest("stroke points must be finite and near the image");
      lo = std::min(lo, p[a]);
      hi = std::max(hi, p[a]);
    }
    lower[a] = int64_t(std::max(0.0, std::ceil(lo - radiusMm * reach[a])));
    upper[a] = int64_t(std::min(double(g.dim[a] - 1), std::floor(hi + radiusMm * reach[a])));
    if (lower[a] > upper[a]) return {};
  }
  const size_t segments = std::max<size_t>(1, points.size() - 1);
  const uint64_t box = uint64_t(upper[0] - lower[0] + 1) * uint64_t(upper[1] - lower[1] + 1) * uint64_t(upper[2] - lower[2] + 1);
  if (box * segments > kMaxBrushWork) throw TooLarge("this 3-D stroke covers too much at once; paint it in parts");
  // Each segment in world mm from its start, for the distance to it.
  std::vector<std::array<double, 3>> along(segments);
  std::vector<double> length2(segments);
  for (size_t s = 0; s < segments; ++s) {
    const auto& a = points[s];
    const auto& b = points[std::min(s + 1, points.size() - 1)];
    const double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    for (int r = 0; r < 3; ++r) along[s][size_t(r)] = m[r][0] * d[0] + m[r][1] * d[1] + m[r][2] * d[2];
    length2[s] = along[s][0] * along[s][0] + along[s][1] * along[s][1] + along[s][2] * along[s][2];
  }
  const double r2 = radiusMm * radiusMm;
  std::vector<size_t> voxels;
  for (int64_t z = lower[2]; z <= upper[2]; ++z)
    for (int64_t y = lower[1]; y <= upper[1]; ++y)
      for (int64_t x = lower[0]; x <= upper[0]; ++x)
        for (size_t s = 0; s < segments; ++s) {
          const auto& a = points[s];
          const double d[3] = {double(x) - a[0], double(y) - a[1], double(z) - a[2]};
          double w[3];
          for (int r = 0; r < 3; ++r) w[r] = m[r][0] * d[0] + m[r][1] * d[1] + m[r][2] * d[2];
          const auto& u = along[s];
          const double t = length2[s] > 0 ? std::clamp((w[0] * u[0] + w[1] * u[1] + w[2] * u[2]) / length2[s], 0.0, 1.0) : 0.0;
          double sum = 0;
          for (int r = 0; r < 3; ++r) {
            const double e = w[r] - t * u[size_t(r)];
            sum += e * e;
          }
          if (sum <= r2) {
            voxels.push_back((size_t(z) * size_t(g.dim[1]) + size_t(y)) * size_t(g.dim[0]) + size_t(x));
            break;
          }
        }
  return voxels;
}

}  // namespace quorvel_tool
