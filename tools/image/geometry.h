// geometry.h -- where two images' voxels meet in world space, and which world direction
// each voxel axis of a grid runs along.
#ifndef QUORVEL_TOOLS_IMAGE_GEOMETRY_H
#define QUORVEL_TOOLS_IMAGE_GEOMETRY_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image/image.h"

namespace quorvel_tool {

// The voxel of an image that lies at voxel (i, j, k) of a reference grid:
// base + i * stride[0] + j * stride[1] + k * stride[2].
struct Layout {
  int64_t base = 0;
  int64_t stride[3] = {1, 0, 0};
};

// An image's own layout: x fastest, then y, then z.
Layout OwnLayout(const Geometry& g);

struct GeometryOptions {
  double translation = 1e-3;  // of a voxel
  double rotation = 1e-4;     // in the rotation and scale part
  bool ignore = false;        // pair voxels by index, with a warning
};

// How `other` lines up with `reference`. Grids that coincide up to a permutation or flip
// of the voxel axes map voxel for voxel; any other difference is an error (exit 5) that
// names what differs, or with `ignore`, a warning (added to `warnings`, or printed when
// none is given) and pairing by index.
Layout Align(const Image& reference, const Image& other, const GeometryOptions& options,
             std::vector<std::string>* warnings = nullptr);

// The world axis (0 = x, 1 = y, 2 = z, RAS) each voxel axis runs along, one voxel axis per
// world axis, chosen as the pairing whose directions agree best, so that an oblique grid
// still gets three distinct axes; and whether each runs toward the world axis's positive
// end (right, anterior, superior).
struct AxisDirections {
  std::array<int, 3> world;       // of each voxel axis
  std::array<int, 3> voxel;       // of each world axis: the inverse
  std::array<bool, 3> positive;   // of each voxel axis
};
AxisDirections DirectionsOf(const Geometry& g);

// Where each voxel axis points: "Left-to-Right", "Posterior-to-Anterior", ...
std::array<std::string, 3> OrientationText(const Geometry& g);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IMAGE_GEOMETRY_H
