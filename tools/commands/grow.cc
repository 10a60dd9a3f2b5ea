// grow.cc -- `quorvel grow`: the region connected to seed voxels whose values lie in a
// range, written as a mask with its label (E_SetEqualMaskValue), over an existing mask if
// one is given (E_MakeOrderOfHighPriorityMask, the region first), and measured through
// the library's volume operation.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "commands/command.h"
#include "commands/common.h"
#include "commands/options.h"
#include "commands/segment_options.h"
#include "image/brush.h"
#include "image/grow.h"
#include "image/slices.h"
#include "io/image_io.h"
#include "quorvel.h"

namespace quorvel_tool {
namespace {

// Grows one region outward from seed voxels through values in a range, and writes it as a labelled
// mask, optionally laid over an existing one. The action in RegisterGrow parses voxel seeds
// straight into the grow options, while seeds in mm wait in seedsMm until RunGrow has read the
// image and can place them on its grid. RunGrow then grows the region, marks it in a byte volume,
// sets its label, puts the existing mask beneath it, writes the file and reports the volume.
// Labelling must come before the existing mask is laid under, since it rewrites the whole target.
struct GrowCommand {
  std::string image, mask, output;
  ReadOptions read;
  GeometryOptions geometry;
  GrowOptions grow;
  std::vector<std::array<double, 3>> seedsMm;
  uint8_t label = 1;
};

// Takes the command by non-const reference because the world seeds are appended to its voxel
// seeds.
int RunGrow(GrowCommand& o) {
  // Done before the image is read, so that an unusable name fails at once.
  const OutputKind kind = CheckOutputName(o.output, LabelMapKinds());
  const Image image = ReadImage(o.image, o.read);
  WarnNotes(image, kCombining | kMeasuring);
  const Geometry& g = image.geometry;
  // The library takes sizes as int32_t. Limiting the product also limits each side, and it refuses
  // a 50000 x 50000 slice, whose 2.5 billion voxels exceed 2147483647 although both sides fit.
  if (g.PlaneVoxels() > 0x7fffffff || g.dim[2] > 0x7fffffff)
    throw ToolError(kUnsupported, image.path + ": slices of " + g.DimensionsText() + " are too large");
  for (const auto& mm : o.seedsMm) {
    const auto voxel = VoxelAtWorld(g, mm);
    char text[96];
    std::snprintf(text, sizeof text, "%g,%g,%g", mm[0], mm[1], mm[2]);
    // One seed outside the image fails the whole command instead of being dropped.
    if (!voxel) throw ToolError(kMismatch, image.path + ": the seed at " + text + " mm lies outside the image");
    o.grow.seeds.push_back(*voxel);
  }
  std::optional<Image> existing;
  Layout layout;
  if (!o.mask.empty()) {
    // The mask is read at volume 0, whatever --volume chose for the image.
    existing = ReadImage(o.mask, o.read.Volume(0));
    WarnNotes(*existing, kCombining);
    // Aligned before growing, so that grids which do not meet are found before the long step.
    layout = Align(image, *existing, o.geometry);
  }
  const Region region = Grow(image, o.grow);

  const size_t plane = g.PlaneVoxels(), slices = size_t(g.dim[2]);
  std::vector<uint8_t> target(image.Voxels(), 0);
  std::vector<int64_t> counts(slices, 0);
  // Voxels are linear indices, so dividing by the plane size gives the slice: with 65536 to a
  // plane, index 786500 is in slice 12. The counts cover the region alone, for the volume below.
  for (size_t i : region.voxels) {
    target[i] = 1;
    ++counts[i / plane];
  }
  std::vector<uint8_t*> slicePointers(slices);
  for (size_t z = 0; z < slices; ++z) slicePointers[z] = target.data() + z * plane;
  // Turns the marks of 1 into the chosen label. After the merge below it would turn the existing
  // mask's labels into this one as well.
  E_SetEqualMaskValue(slicePointers.data(), o.label, int32_t(g.dim[0]), int32_t(g.dim[1]), int32_t(g.dim[2]));
  if (existing) {
    std::vector<uint8_t> under(plane);
    for (size_t z = 0; z < slices; ++z) {
      LabelBytePlane(*existing, StoragePlane(g, layout, int64_t(z)), under.data());
      // The region comes first and wins; elsewhere the existing label shows. A region of 3, 0 over
      // 5, 5 gives 3, 5. The target is also the first input, so the result replaces the region's
      // slice in place.
      uint8_t* planes[2] = {slicePointers[z], under.data()};
      E_MakeOrderOfHighPriorityMask(planes, 2, slicePointers[z], int32_t(g.dim[0]), int32_t(g.dim[1]));
    }
  }
  // Reading maxVoxels here relies on `stopped` being set only when a limit was given.
  if (region.stopped)
    Warn(image.path + ": the region reached --max-voxels " + std::to_string(*o.grow.maxVoxels) + " and stopped after " +
         std::to_string(region.layers) + " whole layers");
  const std::string written = WriteLabelMap(o.output, kind, image, target.data());
  // Measured from the region's own counts, so voxels of the existing mask do not add to it.
  const double mm3 = VolumeMm3(image, counts);
  char line[256];
  std::snprintf(line, sizeof line, "grew %zu voxels (%.3f mm3 = %.3f mL, %lld layers) from %zu seed%s as label %d into ",
                region.voxels.size(), mm3, mm3 / 1000, (long long)region.layers, o.grow.seeds.size(),
                o.grow.seeds.size() == 1 ? "" : "s", o.label);
  // The file name is joined on as a string, outside the fixed buffer, so a long path is not cut.
  Tell(line + written);
  return kOk;
}

}  // namespace

Command RegisterGrow(CLI::App& app, const GlobalOptions& global) {
  struct State {
    GrowCommand options;
    ReadTexts read;
    GeometryTexts geometry;
    std::vector<std::string> seeds, seedsMm;
    Text range, connectivity, box, maxVoxels, label;
  };
  auto s = std::make_shared<State>();
  CLI::App* c = app.add_subcommand("grow", "Grow a region from seeds over the voxels whose values lie in a range");
  c->add_option("image", s->options.image, "Image to grow in")->required()->type_name("IMAGE");
  // A vector option could otherwise take further words after its value; allow_extra_args(false)
  // holds each --seed to one, and repeating it adds more.
  c->add_option("--seed", s->seeds, "A seed voxel (repeat for several: one region from all)")
      ->type_name("X,Y,Z")
      ->allow_extra_args(false);
  c->add_option("--seed-mm", s->seedsMm, "A seed at a world point in mm (RAS), its nearest voxel")
      ->type_name("X,Y,Z")
      ->allow_extra_args(false);
  // Required, which is why the action parses its value without asking given() first.
  AddText(c, &s->range, "--range", "Scaled values to take (HU for CT), both ends included", "LO:HI")->required();
  AddText(c, &s->connectivity, "--connectivity", "6 (faces; the default) or 26 (faces, edges and corners)", "6|26");
  AddText(c, &s->box, "--box", "Grow only inside these voxels, both ends included", "X0:X1,Y0:Y1,Z0:Z1");
  AddText(c, &s->maxVoxels, "--max-voxels", "Stop before the region passes K voxels (whole layers kept)", "K");
  AddText(c, &s->label, "--label", "Label of the region, 1 to 255 (default 1)", "N");
  c->add_option("--mask", s->options.mask, "A mask on the image's grid to paint the region over")->type_name("MASK");
  c->add_option("-o,--output", s->options.output, "Output mask (.nii, .nii.gz, or .dcm on a DICOM series)")->required()->type_name("MASK");
  AddGeometryOptions(c, &s->geometry);
  AddVolumeOption(c, &s->read);
  AddSeriesOptions(c, &s->read);
  return {c, [s, &global] {
            GrowCommand& o = s->options;
            o.read = ParseReadOptions(s->read, global);
            o.geometry = ParseGeometryOptions(s->geometry);
            for (const std::string& seed : s->seeds) o.grow.seeds.push_back(ParseVoxel("--seed", seed));
            for (const std::string& seed : s->seedsMm) o.seedsMm.push_back(ParsePoint("--seed-mm", seed));
            // Either kind of seed will do, so neither option is marked required and the pair is
            // checked here.
            if (s->seeds.empty() && s->seedsMm.empty()) throw ToolError(kUsage, "grow needs --seed or --seed-mm");
            o.grow.range = ParseRange("--range", s->range.value);
            if (s->connectivity.given()) o.grow.connectivity = ParseConnectivity("--connectivity", s->connectivity.value);
            if (s->box.given()) o.grow.box = ParseBox("--box", s->box.value);
            if (s->maxVoxels.given())
              o.grow.maxVoxels = size_t(ParseInteger("--max-voxels", s->maxVoxels.value, 1, INT64_MAX));
            // 0 is left out because it means background: a region labelled 0 would disappear. The
            // upper end is what a byte holds.
            if (s->label.given()) o.label = uint8_t(ParseInteger("--label", s->label.value, 1, 255));
            return RunGrow(o);
          }};
}

}  // namespace quorvel_tool
