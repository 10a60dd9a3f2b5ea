// cmd_masks.cc -- `quorvel merge`, `compose` and `relabel`: masks on one grid (up to a
// permutation or flip of the axes) through E_MergeMaskVolume,
// E_MakeOrderOfHighPriorityMask and E_SetEqualMaskValue, a slice at a time.
#include <cstdio>

#include "commands.h"
#include "quorvel.h"
#include "slices.h"

namespace quorvel_tool {
namespace {

// What the three commands share: the output's name checked before anything is read, the
// inputs read and aligned with the first, and one output volume of bytes on its grid.
struct MaskJob {
  OutputKind kind;
  // The first image fixes the grid and is handed to WriteLabelImage along with the result, so
  // grid(), plane() and Write() need at least one image here.
  std::vector<Image> images;
  // Kept in step with images: entry k tells how to walk images[k] in the grid's order.
  std::vector<Layout> layouts;  // of each image in the first one's grid
  // Slice z starts at byte z * plane(): with slices of 512 x 512, slice 3 starts at 786432.
  std::vector<uint8_t> target;

  const Geometry& grid() const { return images[0].geometry; }
  size_t plane() const { return grid().PlaneVoxels(); }
  Plane Slice(size_t input, int64_t z) const { return AxialPlane(grid(), layouts[input], z); }
  void Write(const MaskOptions& o) const { WriteLabelImage(o.output, kind, images[0], target.data()); }
};

// Every input passes through here before a command touches a voxel, so an unusable output name
// fails before any reading. Each image is aligned as soon as it is read, before the next file is
// opened.
MaskJob Prepare(const MaskOptions& o) {
  MaskJob job;
  job.kind = CheckOutputName(o.output, {OutputKind::kNifti, OutputKind::kNiftiGz});
  for (const std::string& path : o.inputs) {
    job.images.push_back(ReadImage(path));
    // The first image is the grid itself and takes its own layout. Each later one is matched
    // against images[0], under the geometry options.
    job.layouts.push_back(job.images.size() == 1 ? OwnLayout(job.images[0].geometry)
                                                 : Align(job.images[0], job.images.back(), o.geometry));
  }
  const Geometry& g = job.grid();
  // The library calls take width and height as int32_t. This limit of 2147483647 lets the commands
  // below cast both without changing their values.
  if (g.dim[0] > 0x7fffffff || g.dim[1] > 0x7fffffff)
    throw ToolError(kUnsupported, job.images[0].path + ": slices of " + g.DimensionsText() + " are too large");
  // One byte for each voxel of the first image, all starting at 0.
  job.target.resize(job.images[0].Voxels());
  return job;
}

// Called once for each image after its slices are done, with the count summed over them, so a file
// gives one warning at most.
void WarnNonFinite(const Image& image, size_t count) {
  if (count) std::fprintf(stderr, "warning: %s: %zu non-finite voxels are unmarked\n", image.path.c_str(), count);
}

}  // namespace

int Merge(const MaskOptions& o) {
  MaskJob job = Prepare(o);
  const size_t inputs = job.images.size();
  // One plane of marks for each input, reused for every slice, so the working memory beyond the
  // loaded images grows with the slice size and not with the depth.
  std::vector<std::vector<uint8_t>> marks(inputs, std::vector<uint8_t>(job.plane()));
  std::vector<uint8_t*> sourceSlices(inputs);
  // The library expects an array of slice pointers for each input. With a depth of 1 that array is
  // a single pointer, so sources[k] points at sourceSlices[k]. Neither sourceSlices nor the mark
  // buffers may be resized while these pointers are in use.
  std::vector<uint8_t**> sources(inputs);
  std::vector<size_t> nonFinite(inputs, 0);
  for (size_t k = 0; k < inputs; ++k) {
    sourceSlices[k] = marks[k].data();
    sources[k] = &sourceSlices[k];
  }
  for (int64_t z = 0; z < job.grid().dim[2]; ++z) {
    // All inputs must be marked for slice z before the merge reads them, since the buffers still
    // hold the previous slice.
    for (size_t k = 0; k < inputs; ++k) nonFinite[k] += MarkPlane(job.images[k], job.Slice(k, z), o.threshold, marks[k].data());
    uint8_t* targetSlice = job.target.data() + size_t(z) * job.plane();
    // The final 1 is the depth: each call merges one slice straight into its place in the target.
    E_MergeMaskVolume(sources.data(), &targetSlice, o.value, int32_t(inputs), int32_t(job.grid().dim[0]),
                      int32_t(job.grid().dim[1]), 1);
  }
  for (size_t k = 0; k < inputs; ++k) WarnNonFinite(job.images[k], nonFinite[k]);
  job.Write(o);
  std::printf("merged %zu masks into %s\n", inputs, o.output.c_str());
  return kOk;
}

int Compose(const MaskOptions& o) {
  MaskJob job = Prepare(o);
  const size_t inputs = job.images.size();
  // Unlike Merge, which reduces each input to marks, this keeps label bytes, so the result can
  // carry different labels from different inputs.
  std::vector<std::vector<uint8_t>> labels(inputs, std::vector<uint8_t>(job.plane()));
  std::vector<uint8_t*> planes(inputs);
  for (size_t k = 0; k < inputs; ++k) planes[k] = labels[k].data();
  for (int64_t z = 0; z < job.grid().dim[2]; ++z) {
    for (size_t k = 0; k < inputs; ++k) LabelBytePlane(job.images[k], job.Slice(k, z), labels[k].data());
    // The planes go in command-line order, and that order is the priority: where masks overlap,
    // the earlier input wins.
    E_MakeOrderOfHighPriorityMask(planes.data(), int32_t(inputs), job.target.data() + size_t(z) * job.plane(),
                                  int32_t(job.grid().dim[0]), int32_t(job.grid().dim[1]));
  }
  job.Write(o);
  std::printf("composed %zu masks (first wins) into %s\n", inputs, o.output.c_str());
  return kOk;
}

// Works on the first input alone. The marks are written straight into the target, and the library
// then changes them in place, so no separate plane buffer is needed.
int Relabel(const MaskOptions& o) {
  MaskJob job = Prepare(o);
  const Geometry& g = job.grid();
  std::vector<uint8_t*> slices(size_t(g.dim[2]));
  size_t nonFinite = 0;
  for (int64_t z = 0; z < g.dim[2]; ++z) {
    // The library gets the whole volume in one call here, so every slice pointer and its marks
    // must be ready before that call.
    slices[size_t(z)] = job.target.data() + size_t(z) * job.plane();
    nonFinite += MarkPlane(job.images[0], job.Slice(0, z), o.threshold, slices[size_t(z)]);
  }
  WarnNonFinite(job.images[0], nonFinite);
  E_SetEqualMaskValue(slices.data(), o.value, int32_t(g.dim[0]), int32_t(g.dim[1]), int32_t(g.dim[2]));
  job.Write(o);
  std::printf("relabelled %s as %d into %s\n", o.inputs[0].c_str(), o.value, o.output.c_str());
  return kOk;
}

}  // namespace quorvel_tool
