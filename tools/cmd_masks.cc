// cmd_masks.cc -- `quorvel merge`, `compose` and `relabel`: masks on one grid (up to a
// permutation or flip of the axes) through E_MergeMaskVolume,
// E_MakeOrderOfHighPriorityMask and E_SetEqualMaskValue, a slice at a time.
#include <cstdio>

#include "commands.h"
#include "quorvel.h"
#include "slices.h"

namespace quorvel_tool {
namespace {

struct Inputs {
  std::vector<Image> images;
  std::vector<Layout> layouts;  // of each image in the first one's grid
};

Inputs ReadAligned(const MaskOptions& o) {
  Inputs in;
  for (const std::string& path : o.inputs) {
    in.images.push_back(ReadImage(path));
    in.layouts.push_back(in.images.size() == 1 ? OwnLayout(in.images[0].geometry)
                                               : Align(in.images[0], in.images.back(), o.geometry));
  }
  const Geometry& g = in.images[0].geometry;
  if (g.dim[0] > 0x7fffffff || g.dim[1] > 0x7fffffff)
    throw ToolError(kUnsupported, in.images[0].path + ": slices of " + g.DimensionsText() + " are too large");
  return in;
}

void WarnNonFinite(const Image& image, size_t count) {
  if (count) std::fprintf(stderr, "warning: %s: %zu non-finite voxels are unmarked\n", image.path.c_str(), count);
}

}  // namespace

int Merge(const MaskOptions& o) {
  const OutputKind kind = CheckOutputName(o.output, {OutputKind::kNifti, OutputKind::kNiftiGz});
  const Inputs in = ReadAligned(o);
  const Image& first = in.images[0];
  const Geometry& g = first.geometry;
  const size_t plane = g.PlaneVoxels();
  std::vector<uint8_t> target(first.Voxels());
  std::vector<std::vector<uint8_t>> marks(in.images.size(), std::vector<uint8_t>(plane));
  std::vector<uint8_t*> sourceSlices(in.images.size());
  std::vector<uint8_t**> sources(in.images.size());
  std::vector<size_t> nonFinite(in.images.size(), 0);
  for (size_t k = 0; k < in.images.size(); ++k) {
    sourceSlices[k] = marks[k].data();
    sources[k] = &sourceSlices[k];
  }
  for (int64_t z = 0; z < g.dim[2]; ++z) {
    for (size_t k = 0; k < in.images.size(); ++k)
      nonFinite[k] += MarkPlane(in.images[k], AxialPlane(g, in.layouts[k], z), o.threshold, marks[k].data());
    uint8_t* targetSlice = target.data() + size_t(z) * plane;
    E_MergeMaskVolume(sources.data(), &targetSlice, o.value, int32_t(sources.size()), int32_t(g.dim[0]),
                      int32_t(g.dim[1]), 1);
  }
  for (size_t k = 0; k < in.images.size(); ++k) WarnNonFinite(in.images[k], nonFinite[k]);
  WriteLabelImage(o.output, kind, first, target.data());
  std::printf("merged %zu masks into %s\n", o.inputs.size(), o.output.c_str());
  return kOk;
}

int Compose(const MaskOptions& o) {
  const OutputKind kind = CheckOutputName(o.output, {OutputKind::kNifti, OutputKind::kNiftiGz});
  const Inputs in = ReadAligned(o);
  const Image& first = in.images[0];
  const Geometry& g = first.geometry;
  const size_t plane = g.PlaneVoxels();
  std::vector<uint8_t> target(first.Voxels());
  std::vector<std::vector<uint8_t>> labels(in.images.size(), std::vector<uint8_t>(plane));
  std::vector<uint8_t*> planes(in.images.size());
  for (size_t k = 0; k < in.images.size(); ++k) planes[k] = labels[k].data();
  for (int64_t z = 0; z < g.dim[2]; ++z) {
    for (size_t k = 0; k < in.images.size(); ++k)
      LabelBytePlane(in.images[k], AxialPlane(g, in.layouts[k], z), labels[k].data());
    E_MakeOrderOfHighPriorityMask(planes.data(), int32_t(planes.size()), target.data() + size_t(z) * plane,
                                  int32_t(g.dim[0]), int32_t(g.dim[1]));
  }
  WriteLabelImage(o.output, kind, first, target.data());
  std::printf("composed %zu masks (first wins) into %s\n", o.inputs.size(), o.output.c_str());
  return kOk;
}

int Relabel(const MaskOptions& o) {
  const OutputKind kind = CheckOutputName(o.output, {OutputKind::kNifti, OutputKind::kNiftiGz});
  const Inputs in = ReadAligned(o);
  const Image& mask = in.images[0];
  const Geometry& g = mask.geometry;
  const size_t plane = g.PlaneVoxels();
  std::vector<uint8_t> target(mask.Voxels());
  std::vector<uint8_t*> slices(size_t(g.dim[2]));
  size_t nonFinite = 0;
  for (int64_t z = 0; z < g.dim[2]; ++z) {
    slices[size_t(z)] = target.data() + size_t(z) * plane;
    nonFinite += MarkPlane(mask, AxialPlane(g, in.layouts[0], z), o.threshold, slices[size_t(z)]);
  }
  WarnNonFinite(mask, nonFinite);
  E_SetEqualMaskValue(slices.data(), o.value, int32_t(g.dim[0]), int32_t(g.dim[1]), int32_t(g.dim[2]));
  WriteLabelImage(o.output, kind, mask, target.data());
  std::printf("relabelled %s as %d into %s\n", o.inputs[0].c_str(), o.value, o.output.c_str());
  return kOk;
}

}  // namespace quorvel_tool
