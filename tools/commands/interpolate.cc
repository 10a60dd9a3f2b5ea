// interpolate.cc -- `quorvel interpolate`: each label filled between the slices it was
// painted on (image/interpolate.h), the fills composed under the painted voxels with
// E_MakeOrderOfHighPriorityMask, so that nothing painted changes.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>

#include "commands/command.h"
#include "commands/common.h"
#include "commands/options.h"
#include "commands/segment_options.h"
#include "image/interpolate.h"
#include "image/view.h"
#include "io/image_io.h"
#include "quorvel.h"

namespace quorvel_tool {
namespace {

// Fills the gaps between the slices a label was painted on and writes the result as a new label
// map. RegisterInterpolate declares the options and returns an action that parses their text into
// this struct and hands it to RunInterpolate. That reads the mask, computes each label's fill from
// the painted voxels alone, and lays it under what the target already holds, so painted voxels win
// over fills and lower labels win over higher ones. CountGaps only supplies numbers for the
// closing report.
struct InterpolateCommand {
  std::string mask, output;
  ReadOptions read;
  std::optional<uint8_t> label;
  std::optional<PlaneKind> plane;
};

// Gaps between painted slices of a label, and the slices in them.
void CountGaps(const PaintedSlices& painted, int64_t* gaps, int64_t* slices) {
  // -1 means no painted slice has been met yet, so empty slices before the first painted one are
  // not a gap; those after the last are never counted either. With slices 2, 5, 6 and 9 painted,
  // the gaps are 3-4 and 7-8: 2 gaps, 4 slices.
  int64_t previous = -1;
  *gaps = *slices = 0;
  for (int64_t s = 0; s < int64_t(painted.slices.size()); ++s) {
    if (painted.slices[size_t(s)].Empty()) continue;
    if (previous >= 0 && s > previous + 1) {
      ++*gaps;
      *slices += s - previous - 1;
    }
    previous = s;
  }
}

int RunInterpolate(const InterpolateCommand& o) {
  // The name is checked before the mask is read, so an unusable output fails early.
  const OutputKind kind = CheckOutputName(o.output, {OutputKind::kNifti, OutputKind::kNiftiGz});
  const Image mask = ReadImage(o.mask, o.read);
  WarnNotes(mask, kCombining);
  const Geometry& g = mask.geometry;
  // The composing call takes width and height as int32_t. Bounding their product bounds both, so
  // the casts further down lose nothing.
  if (g.PlaneVoxels() > 0x7fffffff) throw ToolError(kUnsupported, mask.path + ": slices of " + g.DimensionsText() + " are too large");
  const PlaneKind kindOfPlane = o.plane ? *o.plane : StoredPlane(g);
  const int axis = MakeView(g, kindOfPlane, std::nullopt, mask.path).fixedAxis;
  const std::vector<uint8_t> painted = LabelBytes(mask);
  // One pass over the voxels records which byte values occur, so the label loop need not search
  // the mask for each candidate. Value 0 is background and is never a label.
  bool present[256] = {false};
  for (uint8_t value : painted) present[value] = true;
  std::vector<uint8_t> labels;
  for (int l = 1; l < 256; ++l)
    if ((!o.label || *o.label == l) && present[l]) labels.push_back(uint8_t(l));
  // Only a label asked for by name must exist. Without --label, a mask with no labels passes
  // through and is written with its voxels as they were.
  if (o.label && labels.empty())
    throw ToolError(kMismatch, mask.path + ": label " + std::to_string(*o.label) + " is absent from the mask");

  // Painted voxels first, then each label's fill in increasing label order.
  std::vector<uint8_t> target = painted, fill(painted.size(), 0);
  const size_t plane = g.PlaneVoxels();
  std::vector<std::string> lines;
  for (uint8_t label : labels) {
    // The source is `painted`, not `target`: a fill never grows from an earlier label's fill.
    // Label order therefore decides only who gets a voxel that two fills both claim.
    const PaintedSlices slices = FindPaintedSlices(painted.data(), g, axis, label);
    const std::vector<size_t> voxels = InterpolationFill(painted.data(), g, slices);
    std::vector<size_t> touched;
    for (size_t i : voxels) {
      fill[i] = label;
      // Dividing a voxel index by the plane size gives its storage slice. When the painted plane
      // is not the stored one, a single gap can spread over many storage slices, so they are
      // collected here and made unique below.
      touched.push_back(i / plane);
    }
    std::sort(touched.begin(), touched.end());
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (size_t z : touched) {
      // The target comes first and is also the output, so its non-zero voxels keep their value and
      // the fill shows only where it is still 0.
      uint8_t* planes[2] = {target.data() + z * plane, fill.data() + z * plane};
      E_MakeOrderOfHighPriorityMask(planes, 2, planes[0], int32_t(g.dim[0]), int32_t(g.dim[1]));
    }
    size_t added = 0;
    for (size_t i : voxels) {
      // Counted after composing, because a voxel of the fill may already belong to another label
      // and then does not become this one.
      added += target[i] == label;
      // Resetting just the voxels that were set leaves `fill` all zero for the next label, without
      // clearing the whole volume.
      fill[i] = 0;
    }
    int64_t gaps, gapSlices;
    CountGaps(slices, &gaps, &gapSlices);
    lines.push_back("label " + std::to_string(label) + ": " + std::to_string(added) + " voxels filled in " +
                    std::to_string(gapSlices) + " slices of " + std::to_string(gaps) + " gaps");
  }
  WriteLabelMap(o.output, kind, mask, target.data());
  Tell(mask.path + ": " + std::to_string(labels.size()) + " labels filled between " + PlaneName(kindOfPlane) +
       " slices into " + o.output);
  for (const std::string& line : lines) Tell("  " + line);
  return kOk;
}

}  // namespace

Command RegisterInterpolate(CLI::App& app, const GlobalOptions& global) {
  struct State {
    InterpolateCommand options;
    ReadTexts read;
    Text label, axis;
  };
  // The parser writes into this state through references, and the action reads it later. The
  // action's shared pointer keeps it alive after this function returns; `global` is held by
  // reference and must outlive the action.
  auto s = std::make_shared<State>();
  CLI::App* c = app.add_subcommand("interpolate", "Fill each label between the slices it was painted on");
  c->add_option("mask", s->options.mask, "Label map with labels painted on some slices")->required()->type_name("MASK");
  AddText(c, &s->label, "--label", "Fill only this label, 1 to 255 (default: every label)", "N");
  AddText(c, &s->axis, "--axis", "The plane of the painted slices: axial, coronal or sagittal (default: the stored one)",
          "PLANE");
  c->add_option("-o,--output", s->options.output, "Output mask (.nii, .nii.gz)")->required()->type_name("MASK");
  AddVolumeOption(c, &s->read);
  AddSeriesOptions(c, &s->read);
  return {c, [s, &global] {
            InterpolateCommand& o = s->options;
            o.read = ParseReadOptions(s->read, global);
            if (s->label.given()) o.label = uint8_t(ParseInteger("--label", s->label.value, 1, 255));
            if (s->axis.given()) o.plane = ParsePlaneOption("--axis", s->axis.value);
            return RunInterpolate(o);
          }};
}

}  // namespace quorvel_tool
