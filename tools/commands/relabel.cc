// relabel.cc -- `quorvel relabel`: every marked voxel of a mask given one label, through
// E_SetEqualMaskValue.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "commands/command.h"
#include "commands/mask_job.h"
#include "image/slices.h"
#include "quorvel.h"

namespace quorvel_tool {
namespace {

int Relabel(const MaskOptions& o) {
  MaskJob job = PrepareMaskJob(o);
  const Geometry& g = job.grid();
  std::vector<uint8_t*> slices(size_t(g.dim[2]));
  size_t nonFinite = 0;
  for (int64_t z = 0; z < g.dim[2]; ++z) {
    slices[size_t(z)] = job.target.data() + size_t(z) * job.plane();
    nonFinite += MarkPlane(job.images[0], job.Slice(0, z), o.threshold, slices[size_t(z)]);
  }
  WarnNonFinite(job.images[0], nonFinite);
  E_SetEqualMaskValue(slices.data(), o.value, int32_t(g.dim[0]), int32_t(g.dim[1]), int32_t(g.dim[2]));
  const std::string written = job.Write(o, o.lut.empty() ? LabelTable() : LabelTable::Load(o.lut));
  std::printf("relabelled %s as %d into %s\n", o.inputs[0].c_str(), o.value, written.c_str());
  return kOk;
}

}  // namespace

Command RegisterRelabel(CLI::App& app, const GlobalOptions& global) {
  struct State {
    MaskOptions options;
    MaskTexts texts;
  };
  auto s = std::make_shared<State>();
  CLI::App* c = app.add_subcommand("relabel", "Give every marked voxel one label");
  c->add_option("mask", s->options.inputs, "Mask")->required()->expected(1)->type_name("MASK");
  AddText(c, &s->texts.value, "--value", "New label, 0 to 255 (default 1)", "V");
  AddText(c, &s->texts.threshold, "--threshold", "Marked where the value is at least T (default: non-zero)", "T");
  c->add_option("-o,--output", s->options.output, "Output mask (.nii, .nii.gz, or .dcm on a DICOM series)")
      ->required()
      ->type_name("MASK");
  AddWriteOptions(c, &s->options, &s->texts);
  AddSeriesOptions(c, &s->texts.read);
  return {c, [s, &global] {
            ParseMaskOptions(s->texts, global, &s->options);
            return Relabel(s->options);
          }};
}
}  // namespace quorvel_tool
