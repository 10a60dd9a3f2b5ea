// interpolate.h -- filling a label between the slices it was painted on: shape-based
// interpolation of signed distance maps, across any voxel axis.
#ifndef QUORVEL_TOOLS_IMAGE_INTERPOLATE_H
#define QUORVEL_TOOLS_IMAGE_INTERPOLATE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/image.h"

namespace quorvel_tool {

// Where one label lies on each slice across one voxel axis: the bounding box in the
// slice's two other axes (lower > upper: absent).
struct PaintedSlices {
  int axis = 2;
  uint8_t label = 0;
  struct Box {
    int64_t lower[2] = {INT64_MAX, INT64_MAX}, upper[2] = {-1, -1};
    bool Empty() const { return upper[0] < 0; }
  };
  std::vector<Box> slices;
  bool Present() const;
};
// One pass over a byte label volume on grid g (x fastest).
PaintedSlices FindPaintedSlices(const uint8_t* mask, const Geometry& g, int axis, uint8_t label);

// The voxels (storage indices, slice by slice) that filling the label between its painted
// slices adds. Between two slices a < b that hold the label, with none between, each
// slice s gets the pixels where (1 - t) d_a + t d_b <= 0, t = (s - a) / (b - a), d being
// a painted slice's signed distance in mm (negative inside) to the boundary between its
// pixels and the others, taken half a pixel from each pixel's centre. Only voxels that
// hold 0 are filled: painted slices, other labels and the slices before the first and
// after the last painted one are left as they are.
std::vector<size_t> InterpolationFill(const uint8_t* mask, const Geometry& g, const PaintedSlices& painted);
// The same, finding the label's painted slices first.
std::vector<size_t> InterpolationFill(const uint8_t* mask, const Geometry& g, int axis, uint8_t label);

// The signed distance map of a binary plane in mm (the d above), on its own box: the
// region beyond the plane counts as unpainted.
std::vector<double> SignedDistances(const uint8_t* inside, int64_t width, int64_t height, double spacingX,
                                    double spacingY);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IMAGE_INTERPOLATE_H
