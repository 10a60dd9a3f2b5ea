// info.cc -- `quorvel info`: what the header says, from the header alone, as text or as the
// machine schema's "info" document; the reader's notes go to stderr as warnings (and into
// the document).
#include <CLI/CLI.hpp>

#include <cstdio>

#include "commands/command.h"
#include "commands/common.h"
#include "image/geometry.h"
#include "io/image_io.h"
#include "io/table.h"

namespace quorvel_tool {
namespace {

// An input's series, one line each, in the order --series numbers them.
void ListSeriesLines(const std::string& path, const std::vector<SeriesEntry>& all) {
  std::printf("%s\n  format       DICOM, %zu series: choose one with --series N or --series UID\n", path.c_str(), all.size());
  // The widths here must stay the same as those in the row format below, or the headings drift
  // from their columns.
  std::printf("  %6s  %6s  %-8s  %6s  %-16s  %-28s  %s\n", "series", "number", "modality", "slices", "dimensions",
              "description", "uid");
  // A negative number stands for none and prints as "-". The temporary string from to_string lives
  // until printf returns, so its c_str() may be passed.
  for (const SeriesEntry& e : all)
    std::printf("  %6d  %6s  %-8s  %6lld  %-16s  %-28s  %s\n", e.index,
                e.number >= 0 ? std::to_string(e.number).c_str() : "-", e.modality.c_str(), (long long)e.slices,
                e.dimensions.c_str(), e.description.c_str(), e.uid.c_str());
}

// Prints lengths and the affine in the header's own unit, unlike ImageJson, which converts them to
// mm.
void PrintText(const Image& image) {
  const Geometry& g = image.geometry;
  std::printf("%s\n", image.path.c_str());
  std::printf("  format       %s\n", image.format.c_str());
  for (const auto& [name, value] : image.facts) std::printf("  %-12s %s\n", name.c_str(), value.c_str());
  // The volume count appears only when there are several, so a plain 3-D image shows just its
  // three sizes.
  if (image.volumes > 1)
    std::printf("  dimensions   %s x %lld volumes\n", g.DimensionsText().c_str(), (long long)image.volumes);
  else
    std::printf("  dimensions   %s\n", g.DimensionsText().c_str());
  std::printf("  datatype     %s\n", image.typeName());
  std::printf("  voxel size   %g x %g x %g %s\n", g.voxel[0], g.voxel[1], g.voxel[2], g.units.c_str());
  // With slope 1 and intercept -1024, for example, a stored 1064 stands for the value 40. The unit
  // is added in brackets if there is one.
  if (image.scaled)
    std::printf("  scaling      value = %g * stored + %g%s\n", image.slope, image.intercept,
                image.valueUnit.empty() ? "" : (" (" + image.valueUnit + ")").c_str());
  else
    std::printf("  scaling      none (values as stored)\n");
  const auto orientation = OrientationText(g);
  std::printf("  orientation  %s, %s, %s%s\n", orientation[0].c_str(), orientation[1].c_str(), orientation[2].c_str(),
              g.OrientationKnown() ? "" : " (not stored: taken as RAS)");
  // Without a stored orientation the matrix below is still printed, and this line says that it
  // rests on the voxel size alone.
  std::printf("  affine       (%s)\n", g.OrientationKnown() ? g.affineSource.c_str() : "none stored: the voxel size alone");
  for (int r = 0; r < 3; ++r)
    std::printf("               %10.4f %10.4f %10.4f %10.4f\n", g.affine[r][0], g.affine[r][1], g.affine[r][2],
                g.affine[r][3]);
}

nlohmann::ordered_json SeriesJson(const std::vector<SeriesEntry>& all) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // A missing series number becomes null here, where the text listing has "-", so that a program
  // need not treat a negative number specially. The ordered type keeps the keys in the order
  // written.
  for (const SeriesEntry& e : all)
    list.push_back({{"index", e.index}, {"number", e.number >= 0 ? nlohmann::ordered_json(e.number) : nullptr},
                    {"uid", e.uid}, {"modality", e.modality}, {"description", e.description}, {"slices", e.slices},
                    {"dimensions", e.dimensions}});
  return list;
}

// The image's fields, every length in millimetres.
nlohmann::ordered_json ImageJson(const Image& image) {
  using json = nlohmann::ordered_json;
  const Geometry& g = image.geometry;
  // The first three rows are scaled to mm, offsets included: in a header in metres, 0.0007 becomes
  // 0.7.
  json affine = json::array();
  for (int r = 0; r < 3; ++r)
    affine.push_back({g.affine[r][0] * g.mmPerUnit, g.affine[r][1] * g.mmPerUnit, g.affine[r][2] * g.mmPerUnit,
                      g.affine[r][3] * g.mmPerUnit});
  // The closing row of a homogeneous matrix has no unit and is not scaled.
  affine.push_back({0.0, 0.0, 0.0, 1.0});
  json facts = json::object();
  for (const auto& [name, value] : image.facts) facts[name] = value;
  // Stays null if the image brings no window. Otherwise centre and width are derived from the
  // ends: -160 and 240 give 40 and 400.
  json window = nullptr;
  if (image.defaultWindow)
    window = {{"lower", image.defaultWindow->lower}, {"upper", image.defaultWindow->upper},
              {"center", (image.defaultWindow->lower + image.defaultWindow->upper) / 2},
              {"width", image.defaultWindow->upper - image.defaultWindow->lower},
              {"source", image.defaultWindow->source}};
  const auto orientation = OrientationText(g);
  // What the header lacks is written as null under its usual key, not left out, so the document
  // has the same top-level keys for each image.
  return {{"format", image.format},
          {"dimensions", {g.dim[0], g.dim[1], g.dim[2]}},
          {"volumes", image.volumes},
          {"datatype", image.typeName()},
          {"voxel_size_mm", {g.voxel[0] * g.mmPerUnit, g.voxel[1] * g.mmPerUnit, g.voxel[2] * g.mmPerUnit}},
          {"header_unit", g.units == "unknown" ? json(nullptr) : json(g.units)},
          {"affine_mm", affine},
          {"affine_source", g.affineSource},
          {"space", g.space.empty() ? json(nullptr) : json(g.space)},
          {"orientation", {orientation[0], orientation[1], orientation[2]}},
          {"orientation_known", g.OrientationKnown()},
          {"scaling", image.scaled ? json{{"slope", image.slope},
                                          {"intercept", image.intercept},
                                          {"unit", image.valueUnit.empty() ? json(nullptr) : json(image.valueUnit)}}
                                   : json(nullptr)},
          {"window", window},
          {"facts", facts}};
}

// Lists the input's series first and then takes one of two ways: with several series and none
// chosen it shows the list, otherwise it reads one image's header and describes it. Text is
// printed along the way, while JSON is gathered in `body` and written once at the end. Both ways
// return kOk, so an open choice of series is an answer and not an error.
int Info(const std::string& path, const ReadOptions& read, Format format) {
  // Standard input is not searched for series, which leaves the stream untouched for ReadImage.
  const std::vector<SeriesEntry> all = path == kStandardInput ? std::vector<SeriesEntry>() : ListSeries(path, read);
  // A single series needs no choice, and a given --series has already made it.
  const bool choose = read.series.empty() && all.size() > 1;
  // `image` starts as null and stays so when a series has yet to be chosen; `series` then holds
  // the candidates.
  nlohmann::ordered_json body = {{"file", path}, {"series", SeriesJson(all)}, {"image", nullptr}};
  std::vector<std::string> warnings;
  if (choose) {
    if (format == Format::kText) ListSeriesLines(path, all);
  } else {
    const Image image = ReadImage(path, read.HeaderOnly());
    // Asks for the notes on every use, since it is not known here what the image will be used for.
    warnings = NotesFor(image, kEveryUse);
    if (format == Format::kText) PrintText(image);
    else body["image"] = ImageJson(image);
  }
  // Set after both branches, so the key is present even without notes, as an empty array.
  body["warnings"] = warnings;
  if (format != Format::kText) {
    const std::string text = JsonDocument("info", body);
    WriteWholeFile(kStandardOutput, text.data(), text.size());
  }
  // Comes after the results and in both formats; it goes to stderr, so the JSON on stdout stays
  // whole.
  Warn(warnings);
  return kOk;
}

}  // namespace

Command RegisterInfo(CLI::App& app, const GlobalOptions& global) {
  struct Texts {
    std::string image, format = "text";
    ReadTexts read;
  };
  // Shared with the action, because the parser fills these fields after this function has
  // returned.
  auto t = std::make_shared<Texts>();
  CLI::App* c = app.add_subcommand("info", "Dimensions, datatype, voxel size, scaling and orientation of an image");
  c->add_option("image", t->image,
                "NIfTI image (.nii, .nii.gz, .hdr; - reads standard input), or DICOM directory, DICOMDIR or file")
      ->required()
      ->type_name("IMAGE");
  c->add_option("--format", t->format, "text or json (the machine schema's info document)")->type_name("FORMAT");
  AddSeriesOptions(c, &t->read);
  return {c, [t, &global] {
            // The format starts as "text", so it can be parsed whether or not the option was
            // given. The table formats are known to ParseFormat but refused here, before the input
            // is opened.
            const Format format = ParseFormat(t->format);
            if (format == Format::kCsv || format == Format::kTsv)
              throw ToolError(kUsage, "--format: info is text or json");
            return Info(t->image, ParseReadOptions(t->read, global), format);
          }};
}

}  // namespace quorvel_tool
