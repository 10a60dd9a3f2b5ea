// components.h -- the connected components of a mask (6- or 26-connected), each with its
// voxels, centroid, bounding box and per-slice counts, largest first; and the label map
// that numbers them.
#ifndef QUORVEL_TOOLS_IMAGE_COMPONENTS_H
#define QUORVEL_TOOLS_IMAGE_COMPONENTS_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel_tool {

struct Component {
  int64_t voxels = 0;
  std::array<double, 3> centroid{0, 0, 0};  // the mean voxel coordinates
  std::array<int64_t, 3> lower{0, 0, 0}, upper{0, 0, 0};  // bounding box, both included
  size_t first = 0;                 // its first voxel in storage order
  std::vector<int64_t> sliceCounts;  // marked voxels of slices lower[2] .. upper[2]
};

// A marked run of one row (row = y + z * dim[1]) and the place of its component in the list
// (1-based; 0 for a component under the minimum size).
struct NumberedRun {
  size_t row;
  int64_t begin, end;  // x, end excluded
  uint32_t place;
};

struct ComponentsResult {
  std::vector<Component> components;  // largest first; equal sizes by their first voxel
  size_t dropped = 0;                 // components under the minimum size
  std::vector<NumberedRun> runs;

  // Writes each voxel's place (0 outside the kept components) into a volume of dim
  // voxels, x fastest; places must fit T.
  template <class T>
  void Number(T* out, size_t voxels, int64_t width) const;
};

// The components of the marked (non-zero) bytes of a dim[0] x dim[1] x dim[2] mask, x
// fastest, of at least minVoxels voxels each.
ComponentsResult FindComponents(const uint8_t* marks, const int64_t dim[3], int connectivity, int64_t minVoxels);

template <class T>
void ComponentsResult::Number(T* out, size_t voxels, int64_t width) const {
  std::fill(out, out + voxels, T(0));
  for (const NumberedRun& run : runs)
    if (run.place) std::fill(out + run.row * size_t(width) + size_t(run.begin), out + run.row * size_t(width) + size_t(run.end), T(run.place));
}

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IMAGE_COMPONENTS_H
