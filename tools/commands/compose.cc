// compose.cc -- `quorvel compose`: label masks on one grid composed by priority (the first
// wins), through E_MakeOrderOfHighPriorityMask, a slice at a time.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "commands/command.h"
#include "commands/mask_job.h"
#include "image/slices.h"
#include "quorvel.h"

namespace quorvel_tool {
namespace {

// Merges several label masks into one map, where a voxel takes its label from the earliest mask
// that marks it. PrepareMaskJob supplies the images and their common grid, and WriteSlices calls
// back with a slice number and a target buffer to fill. For that slice the callback gathers one
// byte plane per input, in the order of the command line, and the library call composes them.
// Input order is therefore the priority and must be kept in `planes`.
int Compose(const MaskOptions& o) {
  const MaskJob job = PrepareMaskJob(o);
  const size_t inputs = job.images.size();
  // One plane per input, reused from slice to slice, so memory does not grow with the number of
  // slices and the callback must handle one slice at a time.
  std::vector<std::vector<uint8_t>> labels(inputs, std::vector<uint8_t>(job.plane()));
  std::vector<uint8_t*> planes(inputs);
  const std::string written = job.WriteSlices(o, job.Labels(o), [&](int64_t z, uint8_t* target) {
    for (size_t k = 0; k < inputs; ++k) {
      // A uint8 map's own bytes are its labels: the library reads them where they are.
      const Plane plane = job.Slice(k, z);
      const uint8_t* stored = StoredBytePlane(job.images[k], plane);
      // Converts into this input's own buffer when no byte plane can be borrowed; a shared buffer
      // would let a later mask overwrite an earlier one.
      if (!stored) LabelBytePlane(job.images[k], plane, labels[k].data());
      // The library takes pointers to non-const bytes, hence the cast; the composed result goes to
      // `target`, not to these planes.
      planes[k] = stored ? const_cast<uint8_t*>(stored) : labels[k].data();
    }
    E_MakeOrderOfHighPriorityMask(planes.data(), int32_t(inputs), target, int32_t(job.grid().dim[0]),
                                  int32_t(job.grid().dim[1]));
  });
  Tell("composed " + std::to_string(inputs) + " masks (first wins) into " + written);
  return kOk;
}

}  // namespace

Command RegisterCompose(CLI::App& app, const GlobalOptions& global) {
  struct State {
    MaskOptions options;
    MaskTexts texts;
  };
  auto s = std::make_shared<State>();
  CLI::App* c = app.add_subcommand("compose", "Compose label masks by priority (the first wins)");
  c->add_option("masks", s->options.inputs, "Masks on one grid, highest priority first")->required()->type_name("MASK...");
  c->add_option("-o,--output", s->options.output, "Output label map (.nii, .nii.gz, or .dcm on a DICOM series)")
      ->required()
      ->type_name("MAP");
  AddWriteOptions(c, &s->options, &s->texts);
  AddGeometryOptions(c, &s->texts.geometry);
  AddSeriesOptions(c, &s->texts.read);
  return {c, [s, &global] {
            // Fills the options from the parsed texts, so it has to run before Compose.
            ParseMaskOptions(s->texts, global, &s->options);
            return Compose(s->options);
          }};
}
}  // namespace quorvel_tool
