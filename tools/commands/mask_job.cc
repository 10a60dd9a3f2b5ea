// mask_job.cc -- what merge, compose and relabel share.
#include "commands/mask_job.h"

#include <cstdio>

#include "commands/options.h"
#include "image/slices.h"
#include "io/image_io.h"

namespace quorvel_tool {

void MaskJob::WriteSlices(const MaskOptions& o, const std::function<void(int64_t, uint8_t*)>& fill) const {
  LabelMapWriter out(o.output, kind, images[0]);
  std::vector<uint8_t> slice(plane());
  for (int64_t z = 0; z < grid().dim[2]; ++z) {
    fill(z, slice.data());
    out.Write(slice.data(), slice.size());
  }
  out.Commit();
}

MaskJob PrepareMaskJob(const MaskOptions& o) {
  MaskJob job;
  job.kind = CheckOutputName(o.output, {OutputKind::kNifti, OutputKind::kNiftiGz});
  for (const std::string& path : o.inputs) {
    job.images.push_back(ReadImage(path, o.read));
    WarnNotes(job.images.back(), kCombining);
    job.layouts.push_back(job.images.size() == 1 ? OwnLayout(job.images[0].geometry)
                                                 : Align(job.images[0], job.images.back(), o.geometry));
  }
  const Geometry& g = job.grid();
  if (g.dim[0] > 0x7fffffff || g.dim[1] > 0x7fffffff)
    throw ToolError(kUnsupported, job.images[0].path + ": slices of " + g.DimensionsText() + " are too large");
  CheckMemory(job, o.read.maxBytes);
  return job;
}

void CheckMemory(const MaskJob& job, uint64_t maxBytes) {
  // A slice of the output; of each input, a plane of bytes and the two slices it keeps,
  // or all of it where its planes cross its slices (a grid that meets the first with z
  // permuted).
  uint64_t need = job.plane();
  for (size_t k = 0; k < job.images.size(); ++k) {
    const Image& image = job.images[k];
    const uint64_t slice = image.geometry.PlaneVoxels() * TypeSize(image.type);
    const bool streams = !image.Whole() && SliceOfPlane(image, job.Slice(k, 0)) >= 0;
    need += job.plane() + (streams ? Image::kKeptSlices * slice : image.Voxels() * TypeSize(image.type));
  }
  if (need > maxBytes)
    throw ToolError(kUnsupported, "the planes of " + std::to_string(job.images.size()) + " inputs of " +
                                      job.grid().DimensionsText() + " voxels need " + ByteSize(need) +
                                      ", more than the memory limit of " + ByteSize(maxBytes) + " (--max-memory)");
}

void WarnNonFinite(const Image& image, size_t count) {
  if (count) Warn(image.path + ": " + std::to_string(count) + " non-finite voxels are unmarked");
}

void ParseMaskOptions(const MaskTexts& t, const GlobalOptions& global, MaskOptions* o) {
  o->read = ParseReadOptions(t.read, global);
  o->geometry = ParseGeometryOptions(t.geometry);
  if (t.value.given()) o->value = uint8_t(ParseInteger("--value", t.value.value, 0, 255));
  if (t.threshold.given()) o->threshold = ParseReal("--threshold", t.threshold.value, -1e300, 1e300);
}

}  // namespace quorvel_tool
