// brush.h -- the pixels a round brush covers when dragged along a path: every pixel whose
// centre lies within the radius (in millimetres) of the path's line segments, found row by
// row as intervals, so that a stroke's cost grows with its rows and segments, not with its
// area times its length.
#ifndef QUORVEL_TOOLS_VIEW_BRUSH_H
#define QUORVEL_TOOLS_VIEW_BRUSH_H

#include <array>
#include <cstdint>
#include <vector>

#include "image/image.h"
#include "view/refusals.h"

namespace quorvel_tool {

constexpr size_t kMaxStrokePoints = 4096;
// Rows times segments looked at, and rows times columns marked: beyond, a stroke is refused.
constexpr uint64_t kMaxBrushWork = uint64_t(1) << 26;

struct BrushPath {
  std::vector<std::array<double, 2>> points;  // screen pixels: pixel (c, r) spans [c, c + 1) x [r, r + 1)
  double radiusMm = 2;
};

// Whether the centre of pixel (column, row) lies within the radius of the segment from a
// to b, with pixels du x dv mm: the definition the row intervals are held to.
bool BrushCovers(int64_t column, int64_t row, const std::array<double, 2>& a, const std::array<double, 2>& b,
                 double du, double dv, double radiusMm);

// 1 where the brush passes over a width x height plane, else 0. Refuses (BadRequest) a path
// with no points, a point not finite or far outside, a radius not in (0, 500] mm or a voxel
// size not usable; TooLarge past kMaxStrokePoints points or kMaxBrushWork.
std::vector<uint8_t> BrushMask(int64_t width, int64_t height, double du, double dv, const BrushPath& path);

// The 3-D brush: the voxels (storage indices, ascending) whose centres lie within radiusMm
// of the path through `points` (voxel coordinates: voxel v's centre is v), the distance
// measured in world millimetres through the affine, so that a click is a ball and a drag
// a capsule whatever the voxels' shape. Refuses a radius not in (0, 500] mm, a point not
// finite, a singular affine, and (TooLarge) more than kMaxBrushWork voxels times segments.
std::vector<size_t> CapsuleVoxels(const Geometry& g, const std::vector<std::array<double, 3>>& points, double radiusMm);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_VIEW_BRUSH_H
