// cmd_mosaic.cc -- `quorvel mosaic`: chosen slices tiled at true proportions, with labels
// filled or outlined, a legend and a colour bar.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "commands/command.h"
#include "commands/look.h"
#include "commands/options.h"
#include "image/slices.h"
#include "io/image_io.h"
#include "io/table.h"

namespace quorvel_tool {
namespace {

// Tiles chosen slices of an image into one picture with a common window and scale. RegisterMosaic
// parses the options; Mosaic then reads the image and labels, lets ChooseSlices pick the slices,
// and settles the window and scale before any tile is rendered. ChooseSlices follows an explicit
// range, or spreads its picks over the part of the volume that Extent finds labelled. Compose
// joins the tiles and yields the legend lines that are printed after the picture is written.
struct MosaicOptions {
  LookOptions render;  // image, labels, window, figure options, output
  std::string slices;  // A:B:STEP
  std::optional<int64_t> count, columns;
};

// Slices of the plane that hold any label (or, without labels, every slice).
void Extent(const Image& image, const FigureSet& set, PlaneKind plane, int64_t* first, int64_t* last) {
  const Geometry& g = image.geometry;
  // The number of slices does not depend on which one is viewed, so slice 0 serves to ask for it.
  const int64_t count = MakeView(g, plane, 0, image.path).Slices(g);
  *first = 0;
  *last = count - 1;
  if (!set.map) return;
  // Starting values outside the range let the first labelled slice set both ends; `hi` still at -1
  // means none was found.
  int64_t lo = count, hi = -1;
  std::vector<int64_t> values;
  for (int64_t s = 0; s < count; ++s) {
    const View view = MakeView(g, plane, s, image.path);
    values.resize(size_t(view.width * view.height));
    // The label plane is taken through the map's layout in the image's grid, so the extent is in
    // the image's slice numbers even if the map stores its axes differently.
    LabelPlane(*set.map, PlaneOf(view, g, set.labels.layout), values.data());
    if (std::any_of(values.begin(), values.end(), [](int64_t v) { return v != 0; })) {
      lo = std::min(lo, s);
      hi = std::max(hi, s);
    }
  }
  // A map with no labels leaves the full range in place, so a mosaic is still made.
  if (hi >= 0) {
    *first = lo;
    *last = hi;
  }
}

std::vector<int64_t> ChooseSlices(const MosaicOptions& o, const Image& image, const FigureSet& set, PlaneKind plane) {
  const int64_t count = MakeView(image.geometry, plane, 0, image.path).Slices(image.geometry);
  std::vector<int64_t> slices;
  if (!o.slices.empty()) {
    // A:B:STEP, B included.
    std::vector<std::string> parts(1);
    // Empty fields are kept, so "3:" gives two parts and the integer parser refuses the second.
    for (char c : o.slices) {
      if (c == ':') parts.emplace_back();
      else parts.back() += c;
    }
    if (parts.size() < 2 || parts.size() > 3) throw ToolError(kUsage, "--slices: '" + o.slices + "' is not A:B or A:B:STEP");
    const int64_t a = ParseInteger("--slices", parts[0], 0, INT64_MAX), b = ParseInteger("--slices", parts[1], 0, INT64_MAX);
    const int64_t step = parts.size() == 3 ? ParseInteger("--slices", parts[2], 1, INT64_MAX) : 1;
    if (b < a) throw ToolError(kUsage, "--slices: the range " + o.slices + " is empty");
    if (b >= count)
      throw ToolError(kMismatch, image.path + ": --slices " + o.slices + " reaches past its " + std::to_string(count) +
                                     " " + PlaneName(plane) + " slices");
    // "10:30:8" gives 10, 18 and 26: B is taken only when a step lands on it. At most 1000 slices
    // are listed.
    for (int64_t s = a; s <= b && slices.size() < 1000; s += step) slices.push_back(s);
    return slices;
  }
  int64_t first, last;
  Extent(image, set, plane, &first, &last);
  // There are never more picks than slices in the extent, so a labelled range of 5 slices gives 5
  // tiles, not 12.
  const int64_t n = std::min<int64_t>(o.count.value_or(12), last - first + 1);
  // Both ends are included. From 10 to 20 with n = 4 the offsets are 0, 3.33, 6.67 and 10, which
  // round to slices 10, 13, 17 and 20. A single pick takes the middle, which also avoids dividing
  // by n - 1 = 0.
  for (int64_t i = 0; i < n; ++i)
    slices.push_back(n == 1 ? (first + last) / 2 : first + int64_t(std::llround(double(last - first) * double(i) / double(n - 1))));
  // The picks never decrease, so equal ones would be neighbours and unique needs no sort first.
  slices.erase(std::unique(slices.begin(), slices.end()), slices.end());
  return slices;
}

int Mosaic(const MosaicOptions& o) {
  const LookOptions& r = o.render;
  CheckOutputName(r.output, {OutputKind::kPng});
  const Image image = ReadImage(r.image, r.read);
  WarnNotes(image, kShowing);
  const std::unique_ptr<FigureSet> set = LoadFigureLabels(r, image);
  const PlaneKind plane = r.plane.value_or(StoredPlane(image.geometry));
  const std::vector<int64_t> slices = ChooseSlices(o, image, *set, plane);
  // Two chosen slices give two columns by default, which keeps the default within the check that
  // follows.
  const int64_t columns = o.columns.value_or(std::min<int64_t>(4, int64_t(slices.size())));
  if (columns > int64_t(slices.size()))
    throw ToolError(kUsage, "--columns " + std::to_string(columns) + " is more than the " +
                                std::to_string(slices.size()) + " tiles");

  // One window for every tile: as given, or the range over the chosen slices.
  FigureOptions look = r.look;
  look.opacity = r.opacity;
  double lower = 0, upper = 0;
  // The window runs from the lowest lower bound to the highest upper bound over the tiles, so one
  // grey means the same value in each of them. The first slice seeds both bounds; starting from 0
  // would stretch the window of an image whose values are all far from 0.
  for (size_t i = 0; i < slices.size(); ++i) {
    const View view = MakeView(image.geometry, plane, slices[i], image.path);
    const Window w = ChooseWindow(r.window, image, PlaneOf(view, image.geometry, OwnLayout(image.geometry)));
    lower = i ? std::min(lower, w.lower) : w.lower;
    upper = i ? std::max(upper, w.upper) : w.upper;
  }
  look.lower = lower;
  look.upper = upper;
  // The first slice stands for all when the scale and tile size are worked out, since slices of
  // one plane share their dimensions. The list is never empty here.
  const View first = MakeView(image.geometry, plane, slices[0], image.path);
  const double scale = look.scale ? *look.scale : DefaultScale(first, image.geometry, columns);
  int64_t tileW, tileH;
  TileSize(first, image.geometry, scale, &tileW, &tileH);
  // Checked before rendering, from the tile size with its margins on both sides, at three bytes a
  // pixel.
  if (uint64_t(tileW + 2 * kTileMargin) * uint64_t(tileH + 2 * kTileMargin) * slices.size() * 3 > r.read.maxBytes)
    throw ToolError(kUnsupported, "--scale " + ShortestText(scale) + " makes a figure larger than the memory limit");

  std::vector<Tile> tiles;
  for (int64_t s : slices)
    tiles.push_back(RenderTile(image, set->labels, MakeView(image.geometry, plane, s, image.path), scale, look));
  std::vector<std::string> legend;
  const Picture figure = Compose(tiles, columns, set->labels, look, set->volumes ? &*set->volumes : nullptr, &legend);
  WritePicture(r.output, figure);
  Tell("window " + ShortestText(lower) + " .. " + ShortestText(upper));
  std::string listed = "slices";
  for (int64_t s : slices) listed += " " + std::to_string(s);
  Tell(listed);
  if (look.legend)
    for (const std::string& line : legend) Tell("legend: " + line);
  char text[160];
  std::snprintf(text, sizeof text, " (%lldx%lld: %zu tiles of %lldx%lld in %lld columns, %g px/mm)",
                (long long)figure.width, (long long)figure.height, tiles.size(), (long long)tileW, (long long)tileH,
                (long long)columns, scale);
  Tell("wrote " + r.output + text);
  return kOk;
}

}  // namespace

Command RegisterMosaic(CLI::App& app, const GlobalOptions& global) {
  struct State {
    MosaicOptions options;
    LookTexts texts;
    Text count, columns;
  };
  auto s = std::make_shared<State>();
  CLI::App* c = app.add_subcommand("mosaic", "Tile slices at true proportions, with outlines, a legend and a colour bar");
  AddLookOptions(c, &s->options.render, &s->texts, true);
  auto* slices = c->add_option("--slices", s->options.slices, "B included (default: 12 over the labels' extent)")
                     ->type_name("A:B[:STEP]");
  // A count and an explicit range would both decide the number of tiles, so only one may be given.
  AddText(c, &s->count, "--count", "How many slices, spread evenly (default 12)", "N")->excludes(slices);
  AddText(c, &s->columns, "--columns", "Tiles per row (default: up to 4)", "C");
  return {c, [s, &global] {
            MosaicOptions& o = s->options;
            ParseLookOptions(s->texts, global, &o.render);
            // Must follow ParseLookOptions, which sets `figure` from the flags and would otherwise
            // leave it false for a mosaic without any.
            o.render.figure = true;
            if (s->count.given()) o.count = ParseInteger("--count", s->count.value, 1, 1000);
            if (s->columns.given()) o.columns = ParseInteger("--columns", s->columns.value, 1, 1000);
            return Mosaic(o);
          }};
}

}  // namespace quorvel_tool
