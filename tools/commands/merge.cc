// merge.cc -- `quorvel merge`: masks on one grid united into one with a single label,
// through E_MergeMaskVolume, a slice at a time.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "commands/command.h"
#include "commands/mask_job.h"
#include "image/slices.h"
#include "quorvel.h"

namespace quorvel_tool {
namespace {

// Unites several masks into one volume holding a single label, working through the output one
// storage slice at a time. RegisterMerge gathers the options and calls Merge, which has the inputs
// aligned by PrepareMaskJob and then passes WriteSlices a callback. For each slice the callback
// finds or makes a plane of marks per input and merges them into the slice it was given. The
// buffers are shared by all calls of the callback, so the slices must be made one after another.
int Merge(const MaskOptions& o) {
  const MaskJob job = PrepareMaskJob(o);
  const size_t inputs = job.images.size();
  std::vector<std::vector<uint8_t>> marks(inputs, std::vector<uint8_t>(job.plane()));
  std::vector<uint8_t*> sourceSlices(inputs);
  // The library takes each source as an array of slice pointers. Here each array has one entry, in
  // `sourceSlices`, so these addresses are set once and only the entries change per slice.
  // `sourceSlices` must not be resized after that.
  std::vector<uint8_t**> sources(inputs);
  std::vector<size_t> nonFinite(inputs, 0);
  for (size_t k = 0; k < inputs; ++k) sources[k] = &sourceSlices[k];
  const LabelTable names = o.lut.empty() ? LabelTable() : LabelTable::Load(o.lut);
  const std::string written = job.WriteSlices(o, names, [&](int64_t z, uint8_t* target) {
    for (size_t k = 0; k < inputs; ++k) {
      // A uint8 mask's own bytes are its marks: the library reads them where they are (it
      // only reads its sources, whatever their pointers' type).
      const Plane plane = job.Slice(k, z);
      // With a threshold, raw bytes cannot serve as marks because they have not been compared with
      // it, so the plane goes through MarkPlane.
      const uint8_t* stored = o.threshold ? nullptr : StoredBytePlane(job.images[k], plane);
      if (!stored) nonFinite[k] += MarkPlane(job.images[k], plane, o.threshold, marks[k].data());
      sourceSlices[k] = stored ? const_cast<uint8_t*>(stored) : marks[k].data();
    }
    E_MergeMaskVolume(sources.data(), &target, o.value, int32_t(inputs), int32_t(job.grid().dim[0]),
                      int32_t(job.grid().dim[1]), 1);
  });
  // The counts add up over all slices, so they are reported once per input after the writing.
  for (size_t k = 0; k < inputs; ++k) WarnNonFinite(job.images[k], nonFinite[k]);
  Tell("merged " + std::to_string(inputs) + " masks into " + written);
  return kOk;
}

}  // namespace

Command RegisterMerge(CLI::App& app, const GlobalOptions& global) {
  struct State {
    MaskOptions options;
    MaskTexts texts;
  };
  auto s = std::make_shared<State>();
  CLI::App* c = app.add_subcommand("merge", "Unite masks into one with a single label");
  c->add_option("masks", s->options.inputs, "Masks on one grid")->required()->type_name("MASK...");
  AddText(c, &s->texts.value, "--value", "Label of the union, 0 to 255 (default 1)", "V");
  AddText(c, &s->texts.threshold, "--threshold", "Marked where the value is at least T (default: non-zero)", "T");
  c->add_option("-o,--output", s->options.output, "Output mask (.nii, .nii.gz, or .dcm on a DICOM series)")
      ->required()
      ->type_name("MASK");
  AddWriteOptions(c, &s->options, &s->texts);
  AddGeometryOptions(c, &s->texts.geometry);
  AddSeriesOptions(c, &s->texts.read);
  return {c, [s, &global] {
            ParseMaskOptions(s->texts, global, &s->options);
            return Merge(s->options);
          }};
}
}  // namespace quorvel_tool
