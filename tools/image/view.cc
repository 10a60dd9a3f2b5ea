// view.cc -- slice views from the directions of a grid's voxel axes.
#include "image/view.h"

#include <cmath>
#include <cstdio>

namespace quorvel_tool {
namespace {

// For each plane: the world axis across it, along its columns and down its rows (RAS).
struct PlaneAxes {
  int normal, column, row;
};
PlaneAxes AxesOf(PlaneKind plane) {
  switch (plane) {
    case PlaneKind::kAxial: return {2, 0, 1};
    case PlaneKind::kCoronal: return {1, 0, 2};
    case PlaneKind::kSagittal: break;
  }
  return {0, 1, 2};
}

}  // namespace

std::optional<PlaneKind> ParsePlane(const std::string& text) {
  if (text == "axial" || text == "z") return PlaneKind::kAxial;
  if (text == "coronal" || text == "y") return PlaneKind::kCoronal;
  if (text == "sagittal" || text == "x") return PlaneKind::kSagittal;
  return std::nullopt;
}

const char* PlaneName(PlaneKind plane) {
  switch (plane) {
    case PlaneKind::kAxial: return "axial";
    case PlaneKind::kCoronal: return "coronal";
    case PlaneKind::kSagittal: break;
  }
  return "sagittal";
}

char PlaneLetter(PlaneKind plane) { return "xyz"[AxesOf(plane).normal]; }

PlaneKind StoredPlane(const Geometry& g) {
  switch (DirectionsOf(g).world[2]) {
    case 0: return PlaneKind::kSagittal;
    case 1: return PlaneKind::kCoronal;
    default: return PlaneKind::kAxial;
  }
}

View MakeView(const Geometry& g, PlaneKind plane, std::optional<int64_t> slice, const std::string& path) {
  const AxisDirections d = DirectionsOf(g);
  const PlaneAxes axes = AxesOf(plane);
  View view;
  view.plane = plane;
  view.fixedAxis = d.voxel[size_t(axes.normal)];
  view.colAxis = d.voxel[size_t(axes.column)];
  view.rowAxis = d.voxel[size_t(axes.row)];
  // Columns run from the patient's right to left (-x), or in sagittal views from anterior
  // to posterior (-y); rows from anterior to posterior (-y) in axial views and from
  // superior to inferior (-z) otherwise: every wanted direction is a negative one.
  view.colReversed = d.positive[size_t(view.colAxis)];
  view.rowReversed = d.positive[size_t(view.rowAxis)];
  view.width = g.dim[view.colAxis];
  view.height = g.dim[view.rowAxis];
  const int64_t count = g.dim[view.fixedAxis];
  view.slice = slice ? *slice : count / 2;
  if (view.slice < 0 || view.slice >= count)
    throw ToolError(kMismatch, path + ": " + PlaneName(plane) + " slice " + std::to_string(view.slice) +
                                   " is out of range (it has " + std::to_string(count) + " " + PlaneName(plane) +
                                   " slices)");
  view.voxelSlice = d.positive[size_t(view.fixedAxis)] ? view.slice : count - 1 - view.slice;
  return view;
}

Plane PlaneOf(const View& view, const Geometry& reference, const Layout& layout) {
  Plane plane;
  plane.width = view.width;
  plane.height = view.height;
  plane.base = layout.base + view.voxelSlice * layout.stride[view.fixedAxis];
  plane.colStride = layout.stride[view.colAxis];
  plane.rowStride = layout.stride[view.rowAxis];
  if (view.colReversed) {
    plane.base += (reference.dim[view.colAxis] - 1) * plane.colStride;
    plane.colStride = -plane.colStride;
  }
  if (view.rowReversed) {
    plane.base += (reference.dim[view.rowAxis] - 1) * plane.rowStride;
    plane.rowStride = -plane.rowStride;
  }
  return plane;
}

Plane StoragePlane(const Geometry& reference, const Layout& layout, int64_t z) {
  Plane plane;
  plane.width = reference.dim[0];
  plane.height = reference.dim[1];
  plane.base = layout.base + z * layout.stride[2];
  plane.colStride = layout.stride[0];
  plane.rowStride = layout.stride[1];
  return plane;
}

std::array<char, 4> EdgeLetters(const View& view) {
  switch (view.plane) {
    case PlaneKind::kAxial: return {'R', 'L', 'A', 'P'};
    case PlaneKind::kCoronal: return {'R', 'L', 'S', 'I'};
    case PlaneKind::kSagittal: break;
  }
  return {'A', 'P', 'S', 'I'};
}

void ViewSpacing(const View& view, const Geometry& g, double* column, double* row) {
  *column = g.voxel[view.colAxis];
  *row = g.voxel[view.rowAxis];
}

std::string SlicePosition(const View& view, const Geometry& g) {
  // The middle of the slice is the same point however the voxels are stored.
  double voxel[3];
  voxel[view.fixedAxis] = double(view.voxelSlice);
  voxel[view.colAxis] = double(view.width - 1) / 2;
  voxel[view.rowAxis] = double(view.height - 1) / 2;
  const int normal = AxesOf(view.plane).normal;
  double world = g.affine[normal][3];
  for (int a = 0; a < 3; ++a) world += g.affine[normal][a] * voxel[a];
  char text[64];
  std::snprintf(text, sizeof text, "%c = %.1f mm", "xyz"[normal], world * g.mmPerUnit + 0.0);
  return text;
}

}  // namespace quorvel_tool
