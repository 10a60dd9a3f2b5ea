// info.cc -- `quorvel info`: what the header says, from the header alone; the reader's notes
// go to stderr as warnings.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "commands/command.h"
#include "commands/common.h"
#include "image/geometry.h"
#include "io/image_io.h"

namespace quorvel_tool {
namespace {

// An input's series, one line each, in the order --series numbers them.
void ListSeriesLines(const std::string& path, const std::vector<SeriesEntry>& all) {
  std::printf("%s\n  format       DICOM, %zu series: choose one with --series N or --series UID\n", path.c_str(), all.size());
  std::printf("  %6s  %6s  %-8s  %6s  %-16s  %-28s  %s\n", "series", "number", "modality", "slices", "dimensions",
              "description", "uid");
  for (const SeriesEntry& e : all)
    std::printf("  %6d  %6s  %-8s  %6lld  %-16s  %-28s  %s\n", e.index,
                e.number >= 0 ? std::to_string(e.number).c_str() : "-", e.modality.c_str(), (long long)e.slices,
                e.dimensions.c_str(), e.description.c_str(), e.uid.c_str());
}

int Info(const std::string& path, const ReadOptions& read) {
  if (read.series.empty()) {
    const std::vector<SeriesEntry> all = ListSeries(path, read);
    if (all.size() > 1) {
      ListSeriesLines(path, all);
      return kOk;
    }
  }
  const Image image = ReadImage(path, read.HeaderOnly());
  const Geometry& g = image.geometry;
  std::printf("%s\n", image.path.c_str());
  std::printf("  format       %s\n", image.format.c_str());
  for (const auto& [name, value] : image.facts) std::printf("  %-12s %s\n", name.c_str(), value.c_str());
  if (image.volumes > 1)
    std::printf("  dimensions   %s x %lld volumes\n", g.DimensionsText().c_str(), (long long)image.volumes);
  else
    std::printf("  dimensions   %s\n", g.DimensionsText().c_str());
  std::printf("  datatype     %s\n", image.typeName());
  std::printf("  voxel size   %g x %g x %g %s\n", g.voxel[0], g.voxel[1], g.voxel[2], g.units.c_str());
  if (image.scaled)
    std::printf("  scaling      value = %g * stored + %g%s\n", image.slope, image.intercept,
                image.valueUnit.empty() ? "" : (" (" + image.valueUnit + ")").c_str());
  else
    std::printf("  scaling      none (values as stored)\n");
  const auto orientation = OrientationText(g);
  std::printf("  orientation  %s, %s, %s%s\n", orientation[0].c_str(), orientation[1].c_str(), orientation[2].c_str(),
              g.OrientationKnown() ? "" : " (not stored: taken as RAS)");
  std::printf("  affine       (%s)\n", g.OrientationKnown() ? g.affineSource.c_str() : "none stored: the voxel size alone");
  for (int r = 0; r < 3; ++r)
    std::printf("               %10.4f %10.4f %10.4f %10.4f\n", g.affine[r][0], g.affine[r][1], g.affine[r][2],
                g.affine[r][3]);
  WarnNotes(image, kEveryUse);
  return kOk;
}

}  // namespace

Command RegisterInfo(CLI::App& app, const GlobalOptions& global) {
  struct Texts {
    std::string image;
    ReadTexts read;
  };
  auto t = std::make_shared<Texts>();
  CLI::App* c = app.add_subcommand("info", "Dimensions, datatype, voxel size, scaling and orientation of an image");
  c->add_option("image", t->image, "NIfTI image (.nii, .nii.gz, .hdr), or DICOM directory, DICOMDIR or file")
      ->required()
      ->type_name("IMAGE");
  AddSeriesOptions(c, &t->read);
  return {c, [t, &global] { return Info(t->image, ParseReadOptions(t->read, global)); }};
}

}  // namespace quorvel_tool
