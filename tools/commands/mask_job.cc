// mask_job.cc -- what merge, compose and relabel share.
#include "commands/mask_job.h"

#include <cstdio>
#include <map>

#include "commands/options.h"
#include "io/image_io.h"

namespace quorvel_tool {

std::string MaskJob::Write(const MaskOptions& o, const LabelTable& labels) const {
  return WriteLabelMap(o.output, kind, reference(), target.data(), labels);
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
  job.target.resize(job.grid().Voxels());
  return job;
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
