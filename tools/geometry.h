// geometry.h -- where two images' voxels meet in world space, and which voxels a slice
// on the screen shows.
#ifndef QUORVEL_TOOLS_GEOMETRY_H
#define QUORVEL_TOOLS_GEOMETRY_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "image.h"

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
// names what differs, or with `ignore`, a warning and pairing by index.
Layout Align(const Image& reference, const Image& other, const GeometryOptions& options);

// A plane of voxels in screen order: voxel index = base + column * colStride + row * rowStride.
struct Plane {
  int64_t width = 0, height = 0;
  int64_t base = 0, colStride = 0, rowStride = 0;
  size_t Pixels() const { return size_t(width) * size_t(height); }
  int64_t Index(int64_t column, int64_t row) const { return base + column * colStride + row * rowStride; }
};

// A slice of a reference grid as a radiological viewer shows it: axial and coronal slices
// with the patient's right on the left, axial slices anterior at the top, coronal and
// sagittal ones superior at the top, sagittal ones anterior on the left; from the
// direction of each voxel axis in world space.
struct View {
  int fixedAxis = 2;
  int64_t slice = 0;
  int colAxis = 0, rowAxis = 1;
  bool colReversed = false, rowReversed = false;
  int64_t width = 0, height = 0;
};

// `axis` names the voxel axis the slice is taken across ('x', 'y' or 'z'); without a
// slice, the middle one. A slice out of range is exit 5.
View MakeView(const Image& reference, char axis, std::optional<int64_t> slice);

// The voxels of an image with `layout` that the view shows.
Plane PlaneOf(const View& view, const Geometry& reference, const Layout& layout);

// The letters at the view's left, right, top and bottom edges (R, L, A, P, S, I): where
// its columns and rows point in the patient, from the affine.
std::array<char, 4> EdgeLetters(const View& view, const Geometry& reference);

// The size in the file's units of one screen pixel along the view's columns and rows.
void ViewSpacing(const View& view, const Geometry& reference, double* column, double* row);

// Slice z of the reference grid in storage order (x along a row, y down the rows).
Plane AxialPlane(const Geometry& reference, const Layout& layout, int64_t z);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_GEOMETRY_H
