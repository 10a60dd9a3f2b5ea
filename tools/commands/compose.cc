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

int Compose(const MaskOptions& o) {
  MaskJob job = PrepareMaskJob(o);
  const size_t inputs = job.images.size();
  std::vector<std::vector<uint8_t>> labels(inputs, std::vector<uint8_t>(job.plane()));
  std::vector<uint8_t*> planes(inputs);
  for (size_t k = 0; k < inputs; ++k) planes[k] = labels[k].data();
  for (int64_t z = 0; z < job.grid().dim[2]; ++z) {
    for (size_t k = 0; k < inputs; ++k) LabelBytePlane(job.images[k], job.Slice(k, z), labels[k].data());
    E_MakeOrderOfHighPriorityMask(planes.data(), int32_t(inputs), job.target.data() + size_t(z) * job.plane(),
                                  int32_t(job.grid().dim[0]), int32_t(job.grid().dim[1]));
  }
  const std::string written = job.Write(o, job.Labels(o));
  std::printf("composed %zu masks (first wins) into %s\n", inputs, written.c_str());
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
            ParseMaskOptions(s->texts, global, &s->options);
            return Compose(s->options);
          }};
}
}  // namespace quorvel_tool
