// interpolate.cc -- painted slices found in one pass, each gap filled from the signed
// distance maps of the two slices around it, computed on the box of their union.
#include "image/interpolate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/distance.h"

namespace quorvel_tool {
namespace {

// The two in-plane axes of slices across `axis`, in storage order.
void PlaneAxes(int axis, int* u, int* v) {
  *u = axis == 0 ? 1 : 0;
  *v = axis == 2 ? 1 : 2;
}

}  // namespace

// False as well for a default-constructed value, whose slice list is empty; true at the first
// slice whose box holds a pixel.
bool PaintedSlices::Present() const {
  for (const Box& box : slices)
    if (!box.Empty()) return true;
  return false;
}

// Leaves one box per slice along the axis. A slice without the label keeps its starting box, which
// Empty() recognises by an upper bound below 0.
PaintedSlices FindPaintedSlices(const uint8_t* mask, const Geometry& g, int axis, uint8_t label) {
  // Checked before anything else because the axis indexes g.dim just below.
  if (axis < 0 || axis > 2) throw ToolError(kUsage, "an axis must be 0, 1 or 2");
  if (label == 0) throw ToolError(kUsage, "label 0 is the unpainted background");
  PaintedSlices painted;
  painted.axis = axis;
  painted.label = label;
  painted.slices.resize(size_t(g.dim[axis]));
  int u, v;
  PlaneAxes(axis, &u, &v);
  const int64_t width = g.dim[0];
  int64_t c[3];
  for (c[2] = 0; c[2] < g.dim[2]; ++c[2])
    for (c[1] = 0; c[1] < g.dim[1]; ++c[1]) {
      const uint8_t* row = mask + (size_t(c[2]) * size_t(g.dim[1]) + size_t(c[1])) * size_t(width);
      // Most of a mask is not this label: memchr passes over it a vector at a time.
      for (const uint8_t* at = row; (at = static_cast<const uint8_t*>(std::memchr(at, label, size_t(row + width - at))));
           ++at) {
        c[0] = at - row;
        // Across axis 0 a row runs through the slices, so its hits fall in different boxes; across
        // axes 1 and 2 a whole row belongs to one slice.
        PaintedSlices::Box& box = painted.slices[size_t(c[axis])];
        box.lower[0] = std::min(box.lower[0], c[u]);
        box.lower[1] = std::min(box.lower[1], c[v]);
        box.upper[0] = std::max(box.upper[0], c[u]);
        box.upper[1] = std::max(box.upper[1], c[v]);
      }
    }
  return painted;
}

// Subtracting half a pixel puts the zero level midway between neighbours. At spacing 1, a painted
// edge pixel gets 0.5 - 1 = -0.5 and the unpainted one beside it 1 - 0.5 = 0.5.
std::vector<double> SignedDistances(const uint8_t* inside, int64_t width, int64_t height, double spacingX,
                                    double spacingY) {
  const size_t n = size_t(width) * size_t(height);
  std::vector<uint8_t> outside(n);
  for (size_t i = 0; i < n; ++i) outside[i] = !inside[i];
  std::vector<double> toInside, toOutside;
  SquaredDistances(inside, width, height, spacingX, spacingY, &toInside);
  SquaredDistances(outside.data(), width, height, spacingX, spacingY, &toOutside);
  const double half = std::min(spacingX, spacingY) / 2;
  std::vector<double> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = inside[i] ? half - std::sqrt(toOutside[i]) : std::sqrt(toInside[i]) - half;
  return d;
}

// Only reads the mask; writing the returned indices is left to the caller. The painted boxes must
// come from this same mask and grid, since they decide which pixels are examined. No index is
// returned twice, because a slice lies in at most one gap.
std::vector<size_t> InterpolationFill(const uint8_t* mask, const Geometry& g, const PaintedSlices& painted) {
  const int axis = painted.axis;
  const uint8_t label = painted.label;
  int u, v;
  PlaneAxes(axis, &u, &v);
  const double su = g.voxel[u] * g.mmPerUnit, sv = g.voxel[v] * g.mmPerUnit;
  // Steps in storage for one voxel along x, y and z, so voxel() below works for any axis.
  const size_t stride[3] = {1, size_t(g.dim[0]), size_t(g.dim[0]) * size_t(g.dim[1])};
  std::vector<size_t> filled;
  int64_t previous = -1;
  for (int64_t s = 0; s < int64_t(painted.slices.size()); ++s) {
    const PaintedSlices::Box& box = painted.slices[size_t(s)];
    if (box.Empty()) continue;
    const int64_t a = previous;
    // Must move on before the next test, so that a slice with nothing to fill still opens the
    // following gap. With slices 2, 3 and 6 painted, the pair 2, 3 is skipped and 3, 6 fills 4 and
    // 5.
    previous = s;
    if (a < 0 || s == a + 1) continue;
    // The union of the two slices' boxes and one pixel around it, which may reach past
    // the plane: that ring holds the nearest unpainted pixel of every painted one.
    const PaintedSlices::Box& first = painted.slices[size_t(a)];
    const int64_t u0 = std::min(first.lower[0], box.lower[0]) - 1, u1 = std::max(first.upper[0], box.upper[0]) + 1;
    const int64_t v0 = std::min(first.lower[1], box.lower[1]) - 1, v1 = std::max(first.upper[1], box.upper[1]) + 1;
    const int64_t width = u1 - u0 + 1, height = v1 - v0 + 1;
    const auto voxel = [&](int64_t slice, int64_t pu, int64_t pv) {
      return size_t(slice) * stride[axis] + size_t(pu) * stride[u] + size_t(pv) * stride[v];
    };
    const auto inPlane = [&](int64_t pu, int64_t pv) { return pu >= 0 && pu < g.dim[u] && pv >= 0 && pv < g.dim[v]; };
    // Zeroed at the start, so the part of the ring beyond the plane stays unpainted.
    std::vector<uint8_t> shapeA(size_t(width * height), 0), shapeB(size_t(width * height), 0);
    for (int64_t pv = v0; pv <= v1; ++pv)
      for (int64_t pu = u0; pu <= u1; ++pu) {
        // Comes before voxel(), where a coordinate of -1 would turn into a huge unsigned index.
        if (!inPlane(pu, pv)) continue;
        const size_t p = size_t((pv - v0) * width + (pu - u0));
        shapeA[p] = mask[voxel(a, pu, pv)] == label;
        shapeB[p] = mask[voxel(s, pu, pv)] == label;
      }
    // Computed once per gap; the slices inside it differ only in the weight t.
    const std::vector<double> da = SignedDistances(shapeA.data(), width, height, su, sv);
    const std::vector<double> db = SignedDistances(shapeB.data(), width, height, su, sv);
    for (int64_t slice = a + 1; slice < s; ++slice) {
      // With a = 2 and s = 6, slice 3 has t = 0.25. A pixel with da = -1.5 and db = 2.5 gives
      // -1.125 + 0.625 = -0.5 there and is filled; at slice 5 it gives 1.5 and is not.
      const double t = double(slice - a) / double(s - a);
      for (int64_t pv = v0; pv <= v1; ++pv)
        for (int64_t pu = u0; pu <= u1; ++pu) {
          const size_t p = size_t((pv - v0) * width + (pu - u0));
          // A blend of exactly 0 counts as inside. The negated form also skips a NaN, which a
          // plain > 0 would let through.
          if (!((1 - t) * da[p] + t * db[p] <= 0) || !inPlane(pu, pv)) continue;
          const size_t index = voxel(slice, pu, pv);
          if (mask[index] == 0) filled.push_back(index);
        }
    }
  }
  return filled;
}

// Scans the whole mask on each call. The result is empty when fewer than two slices hold the
// label, as a gap needs both ends.
std::vector<size_t> InterpolationFill(const uint8_t* mask, const Geometry& g, int axis, uint8_t label) {
  return InterpolationFill(mask, g, FindPaintedSlices(mask, g, axis, label));
}

}  // namespace quorvel_tool
