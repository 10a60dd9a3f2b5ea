// slices.h -- one plane of an image converted into what a library call needs: mask bytes,
// label bytes, integer labels, or int16 samples with their window.
#ifndef QUORVEL_TOOLS_IMAGE_SLICES_H
#define QUORVEL_TOOLS_IMAGE_SLICES_H

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/view.h"
#include "image/image.h"

namespace quorvel_tool {

// The one slice along the third voxel axis that holds every voxel of the plane, or -1
// where the plane crosses slices.
int64_t SliceOfPlane(const Image& image, const Plane& plane);

// Calls f(i, value) for every pixel i of the plane (row-major), value in the stored type.
// A plane within one storage slice reads that slice alone; one across them, the volume.
template <class F>
void ForEachVoxel(const Image& image, const Plane& plane, F&& f) {
  const auto each = [&](const auto* voxels, int64_t base) {
    size_t i = 0;
    for (int64_t r = 0; r < plane.height; ++r) {
      const int64_t row = base + r * plane.rowStride;
      for (int64_t c = 0; c < plane.width; ++c) f(i++, voxels[row + c * plane.colStride]);
    }
  };
  const int64_t z = image.Whole() ? -1 : SliceOfPlane(image, plane);
  if (z >= 0)
    image.VisitSlice(z, [&](const auto* voxels) { each(voxels, plane.base - z * int64_t(image.geometry.PlaneVoxels())); });
  else
    image.Visit([&](const auto* voxels) { each(voxels, plane.base); });
}

// 1 where the voxel is marked: non-zero, or with a threshold, a scaled value at least that.
// Non-finite voxels are unmarked; returns how many there were.
size_t MarkPlane(const Image& image, const Plane& plane, std::optional<double> threshold, uint8_t* out);

// The stored bytes of a plane that is a whole storage slice of unscaled uint8 voxels in
// storage order, which are its marks (non-zero) and label bytes as they are; null for any
// other. Valid until two other slices of the image are asked for.
const uint8_t* StoredBytePlane(const Image& image, const Plane& plane);

// Label values from 0 to 255 as bytes; any other value is an error (exit 4) naming it.
void LabelBytePlane(const Image& image, const Plane& plane, uint8_t* out);

// Integer labels of any size; non-integer values are an error, non-finite ones count as 0
// (returns how many).
size_t LabelPlane(const Image& image, const Plane& plane, int64_t* out);

// An integer value of a label image, or an error naming the file.
int64_t LabelValue(const Image& image, double scaled);

// A plane's samples for the renderer with the window it needs: the stored values and the
// window in stored units where they fit int16 (the library windows them itself), else the
// grey of each sample through the window as a value from 0 to 255 with the window 0..255,
// which the library maps to the same grey.
struct Samples {
  std::vector<int16_t> values;
  int16_t lower = 0, upper = 0;
  bool stored = true;      // false: grey values
  size_t nonFinite = 0;    // shown as 0 grey
};
// The smallest and largest finite scaled value of a plane (0, 0 if there is none).
void ScaledRange(const Image& image, const Plane& plane, double* lowest, double* highest);
Samples WindowedSamples(const Image& image, const Plane& plane, double lower, double upper);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IMAGE_SLICES_H
