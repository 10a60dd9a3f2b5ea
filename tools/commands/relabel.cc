// relabel.cc -- `quorvel relabel`: every marked voxel of a mask given one label, through
// E_SetEqualMaskValue, a slice at a time.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "commands/command.h"
#include "commands/mask_job.h"
#include "image/slices.h"
#include "quorvel.h"

namespace quorvel_tool {
namespace {

int Relabel(const MaskOptions& o) {
  const MaskJob job = PrepareMaskJob(o);
  const Geometry& g = job.grid();
  size_t nonFinite = 0;
  // The library gives each byte its label alone, so a slice at a time gives its bytes.
  const LabelTable names = o.lut.empty() ? LabelTable() : LabelTable::Load(o.lut);
  const std::string written = job.WriteSlices(o, names, [&](int64_t z, uint8_t* slice) {
    nonFinite += MarkPlane(job.images[0], job.Slice(0, z), o.threshold, slice);
    E_SetEqualMaskValue(&slice, o.value, int32_t(g.dim[0]), int32_t(g.dim[1]), 1);
  });
  WarnNonFinite(job.images[0], nonFinite);
  Tell("relabelled " + o.inputs[0] + " as " + std::to_string(o.value) + " into " + written);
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
