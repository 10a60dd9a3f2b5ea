// view.h -- which voxels a slice on the screen shows, and how it is turned: views follow
// the anatomy, never the letter of a voxel axis, so that any reorientation of the same data
// (its voxel axes permuted or flipped, the affine with them) shows the same pictures.
#ifndef QUORVEL_TOOLS_IMAGE_VIEW_H
#define QUORVEL_TOOLS_IMAGE_VIEW_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "image/geometry.h"
#include "image/image.h"

namespace quorvel_tool {

// The anatomical planes. Their names, and z, y and x as aliases (the voxel axes a plane is
// taken across in a file stored as RAS).
enum class PlaneKind { kAxial, kCoronal, kSagittal };
std::optional<PlaneKind> ParsePlane(const std::string& text);
const char* PlaneName(PlaneKind plane);   // "axial"
char PlaneLetter(PlaneKind plane);         // 'z', 'y', 'x'

// The plane across an image's third voxel axis: the plane its slices were stored in,
// axial for an axial scan.
PlaneKind StoredPlane(const Geometry& g);

// A plane of voxels in screen order: voxel index = base + column * colStride + row * rowStride.
struct Plane {
  int64_t width = 0, height = 0;
  int64_t base = 0, colStride = 0, rowStride = 0;
  size_t Pixels() const { return size_t(width) * size_t(height); }
  int64_t Index(int64_t column, int64_t row) const { return base + column * colStride + row * rowStride; }
};

// A slice as a radiological viewer shows it: axial and coronal slices with the patient's
// right on the left, axial slices anterior at the top, coronal and sagittal ones superior
// at the top, sagittal ones anterior on the left. Slices are counted along the world
// direction across the plane, from the patient's left, posterior or inferior end, so slice
// K of a file stored as RAS is its voxel slice K whatever its layout.
struct View {
  PlaneKind plane = PlaneKind::kAxial;
  int64_t slice = 0;        // anatomical: counted from the left, posterior or inferior end
  int fixedAxis = 2;        // the voxel axis across the plane
  int64_t voxelSlice = 0;   // the index along it
  int colAxis = 0, rowAxis = 1;
  bool colReversed = false, rowReversed = false;
  int64_t width = 0, height = 0;
  int64_t Slices(const Geometry& g) const { return g.dim[fixedAxis]; }
};

// Without a slice, the middle one. A slice out of range is exit 5 naming `path`.
View MakeView(const Geometry& g, PlaneKind plane, std::optional<int64_t> slice, const std::string& path);

// The voxels of an image with `layout` (in the reference grid) that the view shows.
Plane PlaneOf(const View& view, const Geometry& reference, const Layout& layout);

// Slice z of the grid in storage order (x along a row, y down the rows).
Plane StoragePlane(const Geometry& reference, const Layout& layout, int64_t z);

// The letters at the view's left, right, top and bottom edges (R, L, A, P, S, I).
std::array<char, 4> EdgeLetters(const View& view);

// The size in the file's units of one screen pixel along the view's columns and rows.
void ViewSpacing(const View& view, const Geometry& g, double* column, double* row);

// The world position (in mm) of the middle of the slice, along the axis across it, as a
// caption: "z = -31.0 mm".
std::string SlicePosition(const View& view, const Geometry& g);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IMAGE_VIEW_H
