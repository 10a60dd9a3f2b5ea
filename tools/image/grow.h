// grow.h -- region growing: from seed voxels, the voxels connected to them (6- or
// 26-connected) whose scaled value lies in a range, within an optional box and up to an
// optional count, breadth first.
#ifndef QUORVEL_TOOLS_IMAGE_GROW_H
#define QUORVEL_TOOLS_IMAGE_GROW_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "image/image.h"
#include "image/value_range.h"

namespace quorvel_tool {

// Voxels from lower to upper along each axis, both included.
struct VoxelBox {
  std::array<int64_t, 3> lower{0, 0, 0}, upper{0, 0, 0};
  bool Contains(const std::array<int64_t, 3>& v) const {
    for (int a = 0; a < 3; ++a)
      if (v[a] < lower[a] || v[a] > upper[a]) return false;
    return true;
  }
};

struct GrowOptions {
  std::vector<std::array<int64_t, 3>> seeds;  // voxels
  ValueRange range;
  int connectivity = 6;            // 6: faces; 26: faces, edges and corners
  std::optional<VoxelBox> box;     // clipped to the image
  std::optional<size_t> maxVoxels;
};

// The region, layer by layer: layer n holds the voxels n steps from the nearest seed.
// With maxVoxels, the region is the whole layers that fit in it, so that the result does
// not depend on the order a layer was visited in.
struct Region {
  std::vector<size_t> voxels;  // storage indices (x fastest), in the order reached
  int64_t layers = 0;
  bool stopped = false;        // maxVoxels was reached and the last layers left out
};

// A seed outside the image or the box, or whose value lies outside the range, is an error
// (exit 5) that names it; so is a connectivity other than 6 or 26 (exit 2).
Region Grow(const Image& image, const GrowOptions& options);

// "x,y,z" of a voxel.
std::string VoxelText(const std::array<int64_t, 3>& voxel);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IMAGE_GROW_H
