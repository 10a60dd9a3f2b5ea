// components.cc -- `quorvel components`: the connected components of a mask or of one
// label, each with its voxels, its volume through the library's volume operation (as
// `labels` measures), centroid in voxels and world mm and bounding box; and optionally a
// label map numbering them, largest first.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "commands/command.h"
#include "commands/common.h"
#include "commands/options.h"
#include "commands/segment_options.h"
#include "image/components.h"
#include "image/measure.h"
#include "image/slices.h"
#include "io/image_io.h"
#include "io/table.h"

namespace quorvel_tool {
namespace {

// Finds the groups of connected marked voxels in a mask and reports their size, place and extent,
// one table row to a component. RegisterComponents ties the options to a shared State, and its
// action turns their texts into this struct and hands it to RunComponents. From there the image
// becomes one mark byte per voxel (Marks), FindComponents groups the marks, and ComponentTable
// turns the result into rows. The output name is checked before the image is read, and the
// optional label map is written before anything goes to stdout, so a failed write leaves no table
// behind.
struct ComponentsCommand {
  std::string mask, output;
  ReadOptions read;
  // Empty means that every non-zero voxel counts; a set value restricts the marks to that label.
  std::optional<int64_t> label;
  int connectivity = 26;
  int64_t minVoxels = 1;
  bool simple = false;
  Format format = Format::kText;
};

// The marked voxels: the label's, or every non-zero one; non-finite ones are unmarked.
std::vector<uint8_t> Marks(const Image& mask, const MarkRule& rule, bool* anyMarked) {
  const Geometry& g = mask.geometry;
  // One byte per voxel, starting at 0, in the slice order that FindComponents gets with g.dim.
  std::vector<uint8_t> marks(mask.Voxels(), 0);
  *anyMarked = false;
  for (int64_t z = 0; z < g.dim[2]; ++z) {
    // i counts within a slice, so the output pointer moves on by whole planes: with 12 voxels to a
    // plane, slice 2 starts at byte 24.
    uint8_t* out = marks.data() + size_t(z) * g.PlaneVoxels();
    // The rule is given the scaled value, not the stored one, so with a slope of 2 and no
    // intercept a stored 3 is tested as 6. The lambda is generic because the stored type depends
    // on the image.
    ForEachVoxel(mask, StoragePlane(g, OwnLayout(g), z), [&](size_t i, auto stored) {
      out[i] = rule.Marks(mask.Scaled(double(stored)));
      *anyMarked |= out[i] != 0;
    });
  }
  return marks;
}

// Builds one row per component in the order of `found`, which is also the order of the numbers in
// the label map. `simple` picks the volume variant, and `machine` adds the warnings to the row.
Table ComponentTable(const Image& mask, const ComponentsResult& found, bool simple, bool machine,
                     const std::vector<std::string>& warnings) {
  const Geometry& g = mask.geometry;
  Table table;
  // The order of these sixteen names must match the order of the cells in `row` below, since
  // nothing but position links them. The prefix test gives the centroid columns 2 and the others
  // 3.
  for (const char* name : {"component", "voxels", "volume_mm3", "volume_ml", "centroid_i", "centroid_j", "centroid_k",
                           "centroid_x_mm", "centroid_y_mm", "centroid_z_mm", "min_i", "max_i", "min_j", "max_j",
                           "min_k", "max_k"})
    table.columns.push_back({name, std::string(name).rfind("centroid", 0) == 0 ? 2 : 3});
  // Goes with the push of `warnings` onto the row further down: both depend on `machine`, or the
  // rows and columns would differ in length.
  if (machine) table.columns.push_back({"warnings"});
  for (size_t k = 0; k < found.components.size(); ++k) {
    const Component& c = found.components[k];
    const double mm3 = VolumeMm3(mask, c.sliceCounts, simple);
    // The affine takes the fractional voxel centroid to the header's unit, and mmPerUnit then
    // takes the sum, offset included, to mm. For a header in metres with a row of 0.0007, 0, 0,
    // -0.09, a centroid at i = 100 gives -0.02, which becomes -20 mm.
    double world[3];
    for (int r = 0; r < 3; ++r)
      world[r] = (g.affine[r][0] * c.centroid[0] + g.affine[r][1] * c.centroid[1] + g.affine[r][2] * c.centroid[2] +
                  g.affine[r][3]) * g.mmPerUnit;
    // Numbering starts at 1 because 0 is the background of the label map. 1000 mm3 make one mL, so
    // 2500 mm3 shows as 2.5.
    std::vector<Cell> row = {int64_t(k + 1), c.voxels,     mm3,       mm3 / 1000, c.centroid[0], c.centroid[1],
                             c.centroid[2],  world[0],     world[1],  world[2],   c.lower[0],    c.upper[0],
                             c.lower[1],     c.upper[1],   c.lower[2], c.upper[2]};
    if (machine) row.push_back(warnings);
    table.rows.push_back(std::move(row));
  }
  return table;
}

int RunComponents(const ComponentsCommand& o) {
  std::optional<OutputKind> kind;
  // Stays empty without -o, and `kind` then switches off the label map and what is said about it.
  if (!o.output.empty()) kind = CheckOutputName(o.output, {OutputKind::kNifti, OutputKind::kNiftiGz});
  const Image mask = ReadImage(o.mask, o.read);
  // Combining notes matter only if a label map is written on the mask's grid; measuring notes
  // apply in either case. The cast gives both arms of the conditional the same unsigned type.
  std::vector<std::string> warnings = NotesFor(mask, kMeasuring | (kind ? unsigned(kCombining) : 0u));
  Warn(warnings);
  const Geometry& g = mask.geometry;
  if (!g.VoxelSizeUsable()) throw ToolError(kUnsupported, mask.path + ": the voxel size is unusable for volumes");
  bool anyMarked = false;
  const std::vector<uint8_t> marks = Marks(mask, MarkRule{o.label, std::nullopt}, &anyMarked);
  // Asking for a label that is not there is an error, while a mask without any marked voxel is not
  // when no label was asked for: it goes on to a table without rows.
  if (o.label && !anyMarked)
    throw ToolError(kMismatch, mask.path + ": label " + std::to_string(*o.label) + " is absent from the mask");
  const ComponentsResult found = FindComponents(marks.data(), g.dim, o.connectivity, o.minVoxels);
  if (kind) {
    // A byte holds 1 to 255 beside the background 0, so a component 256 would wrap to 0 and
    // vanish. The limit applies to the map alone; the table can list more.
    if (found.components.size() > 255)
      throw ToolError(kUnsupported, mask.path + ": " + std::to_string(found.components.size()) +
                                        " components do not fit a label map of bytes (at most 255); --min-voxels "
                                        "leaves the small ones out");
    std::vector<uint8_t> numbers(mask.Voxels());
    found.Number(numbers.data(), numbers.size(), g.dim[0]);
    WriteLabelMap(o.output, *kind, mask, numbers.data());
  }
  const bool machine = o.format != Format::kText;
  const Table table = ComponentTable(mask, found, o.simple, machine, warnings);
  // The heading is for readers of text. In the machine formats stdout must hold nothing but the
  // document.
  if (!machine) {
    const std::string what = o.label ? "label " + std::to_string(*o.label) : "the marked voxels";
    std::printf("%s: %zu components of %s (%d-connected)", mask.path.c_str(), found.components.size(), what.c_str(),
                o.connectivity);
    if (found.dropped) std::printf(", %zu under %lld voxels left out", found.dropped, (long long)o.minVoxels);
    if (kind) std::printf(", numbered into %s", o.output.c_str());
    std::printf("\n");
  }
  // Goes through the same stdout buffer as the heading, so the heading stays in front.
  const std::string text = table.Render(o.format, "components");
  std::fwrite(text.data(), 1, text.size(), stdout);
  return kOk;
}

}  // namespace

Command RegisterComponents(CLI::App& app, const GlobalOptions& global) {
  struct State {
    ComponentsCommand options;
    ReadTexts read;
    Text label, connectivity, minVoxels, format, variant;
  };
  // The parser keeps pointers into State and fills them after this function has returned. The
  // action's copy of the shared pointer keeps it alive until then; `global` is held by reference
  // and must outlive the action too.
  auto s = std::make_shared<State>();
  CLI::App* c = app.add_subcommand("components", "Connected components of a mask: count, volumes, centroids, boxes");
  c->add_option("mask", s->options.mask, "Mask or label map")->required()->type_name("MASK");
  AddText(c, &s->label, "--label", "Components of this label (default: of every non-zero voxel)", "N");
  AddText(c, &s->connectivity, "--connectivity", "26 (faces, edges and corners; the default) or 6 (faces)", "6|26");
  AddText(c, &s->minVoxels, "--min-voxels", "Leave out components of fewer voxels (default 1)", "K");
  AddText(c, &s->variant, "--variant", "improved (default) or simple, as in `volume`", "VARIANT");
  AddText(c, &s->format, "--format", "text, json, csv or tsv", "FORMAT");
  c->add_option("-o,--output", s->options.output, "Label map of the components, 1 the largest (.nii, .nii.gz)")
      ->type_name("LABELLED");
  AddVolumeOption(c, &s->read);
  AddSeriesOptions(c, &s->read);
  return {c, [s, &global] {
            ComponentsCommand& o = s->options;
            // Texts are turned into values here, not at registration, because they are empty until
            // the command line is parsed. Options not given leave the struct's defaults in place.
            o.read = ParseReadOptions(s->read, global);
            if (s->label.given()) o.label = ParseInteger("--label", s->label.value, INT64_MIN / 2, INT64_MAX / 2);
            if (s->connectivity.given()) o.connectivity = ParseConnectivity("--connectivity", s->connectivity.value);
            if (s->minVoxels.given()) o.minVoxels = ParseInteger("--min-voxels", s->minVoxels.value, 1, INT64_MAX);
            if (s->format.given()) o.format = ParseFormat(s->format.value);
            // Any other word is refused before the comparison below, which would otherwise take a
            // misspelt "simpel" as improved.
            if (s->variant.given()) {
              if (s->variant.value != "simple" && s->variant.value != "improved")
                throw ToolError(kUsage, "--variant: '" + s->variant.value + "' is not simple or improved");
              o.simple = s->variant.value == "simple";
            }
            return RunComponents(o);
          }};
}

}  // namespace quorvel_tool
