// brush.h -- what a brush covers: a ball in millimetres through the grid's affine (so
// anisotropic and sheared voxels give a ball, not a stack of discs), the voxels of a
// brush kept to those whose scaled value lies in a range, and that range picked from the
// voxel under the cursor.
#ifndef QUORVEL_TOOLS_IMAGE_BRUSH_H
#define QUORVEL_TOOLS_IMAGE_BRUSH_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "image/image.h"
#include "image/value_range.h"
#include "image/view.h"

namespace quorvel_tool {

// The voxels (storage indices, increasing) whose centres lie within radiusMm of `centre`,
// a point in voxel coordinates (voxel v's centre is v), with the distance measured in
// world millimetres through the affine. A radius that is not finite and positive, or a
// singular affine, is an error (exit 4).
std::vector<size_t> BallVoxels(const Geometry& g, const std::array<double, 3>& centre, double radiusMm);

// Keeps the voxels whose scaled value lies in the range.
void KeepInRange(const Image& image, const ValueRange& range, std::vector<size_t>* voxels);
// The same for a brush drawn on a plane: mask bytes (screen order) outside the range
// become 0. Returns how many were cleared.
size_t KeepInRange(const Image& image, const Plane& plane, const ValueRange& range, uint8_t* mask);

// The voxel's scaled value +- halfWidth; a voxel outside the image, a non-finite value
// or a negative width is an error (exit 5).
ValueRange RangeAround(const Image& image, const std::array<int64_t, 3>& voxel, double halfWidth);

// The voxel nearest to a world point in mm, or nothing where it lies outside the image
// by more than half a voxel (or the affine is singular).
std::optional<std::array<int64_t, 3>> VoxelAtWorld(const Geometry& g, const std::array<double, 3>& mm);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IMAGE_BRUSH_H
