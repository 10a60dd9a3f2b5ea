// mask_job.cc -- what merge, compose and relabel share.
#include "commands/mask_job.h"

#include <cstdio>
#include <map>

#include "commands/options.h"
#include "image/slices.h"
#include "io/image_io.h"

namespace quorvel_tool {

std::string MaskJob::WriteSlices(const MaskOptions& o, const LabelTable& labels,
                                 const std::function<void(int64_t, uint8_t*)>& fill) const {
  if (kind == OutputKind::kDicomSeg) {
    // A Segmentation's frames are the slices that hold each label: made from the whole map.
    std::vector<uint8_t> target(grid().Voxels());
    for (int64_t z = 0; z < grid().dim[2]; ++z) fill(z, target.data() + size_t(z) * plane());
    return WriteLabelMap(o.output, kind, reference(), target.data(), labels);
  }
  LabelMapWriter out(o.output, kind, reference());
  std::vector<uint8_t> slice(plane());
  for (int64_t z = 0; z < grid().dim[2]; ++z) {
    fill(z, slice.data());
    out.Write(slice.data(), slice.size());
  }
  out.Commit();
  return o.output;
}

LabelTable MaskJob::Labels(const MaskOptions& o) const {
  if (!o.lut.empty()) return LabelTable::Load(o.lut);
  std::map<int64_t, std::string> names;
  std::map<int64_t, uint32_t> colours;
  for (const Image& image : images) {
    names.insert(image.labelNames.begin(), image.labelNames.end());
    colours.insert(image.labelColours.begin(), image.labelColours.end());
  }
  return LabelTable::Of(names, colours);
}

MaskJob PrepareMaskJob(const MaskOptions& o) {
  MaskJob job;
  job.kind = CheckOutputName(o.output, LabelMapKinds());
  if (!o.like.empty()) {
    job.like = ReadImage(o.like, o.read.HeaderOnly());  // its grid is all that is needed
    WarnNotes(*job.like, kCombining);
  }
  for (const std::string& path : o.inputs) {
    // The first input is the grid where no --like gives one; every other goes with it.
    const bool first = !job.like && job.images.empty();
    job.images.push_back(ReadImage(path, first ? o.read : o.read.LabelsFor(job.reference())));
    WarnNotes(job.images.back(), kCombining);
    job.layouts.push_back(first ? OwnLayout(job.images[0].geometry) : Align(job.reference(), job.images.back(), o.geometry));
  }
  const Geometry& g = job.grid();
  if (g.dim[0] > 0x7fffffff || g.dim[1] > 0x7fffffff)
    throw ToolError(kUnsupported, job.reference().path + ": slices of " + g.DimensionsText() + " are too large");
  CheckMemory(job, o.read.maxBytes);
  return job;
}

void CheckMemory(const MaskJob& job, uint64_t maxBytes) {
  // A slice of the output (all of it for a Segmentation); of each input, a plane of bytes and the two slices it keeps,
  // or all of it where its planes cross its slices (a grid that meets the first with z
  // permuted).
  uint64_t need = job.kind == OutputKind::kDicomSeg ? job.grid().Voxels() : job.plane();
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

void AddWriteOptions(CLI::App* c, MaskOptions* o, MaskTexts* t) {
  c->add_option("--like", o->like, "Write on this image's grid (a DICOM series, for a .dcm Segmentation)")
      ->type_name("IMAGE");
  AddText(c, &t->lut, "--lut", "Names and colours of the labels written, where the output keeps them (.dcm)", "FILE");
}

void ParseMaskOptions(const MaskTexts& t, const GlobalOptions& global, MaskOptions* o) {
  o->lut = t.lut.value;
  o->read = ParseReadOptions(t.read, global);
  o->geometry = ParseGeometryOptions(t.geometry);
  if (t.value.given()) o->value = uint8_t(ParseInteger("--value", t.value.value, 0, 255));
  if (t.threshold.given()) o->threshold = ParseReal("--threshold", t.threshold.value, -1e300, 1e300);
}

}  // namespace quorvel_tool
