// cmd_mosaic.cc -- `quorvel mosaic`: chosen slices tiled at true proportions, with labels
// filled or outlined, a legend and a colour bar.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "commands.h"
#include "options.h"
#include "slices.h"

namespace quorvel_tool {
namespace {

// Slices along the view's axis that hold any label (or, without labels, every slice).
void Extent(const Image& image, const FigureSet& set, int fixed, int64_t* first, int64_t* last) {
  const Geometry& g = image.geometry;
  *first = 0;
  *last = g.dim[fixed] - 1;
  // Without a label map the whole axis set above stands.
  if (!set.map) return;
  // These start out crossed, with lo past the end and hi below 0, so the first labelled slice sets
  // both. If hi is still -1 after the loop, the map has no label on this grid and the whole axis
  // is kept.
  int64_t lo = g.dim[fixed], hi = -1;
  const char axis = "xyz"[fixed];
  std::vector<int64_t> values;
  for (int64_t s = 0; s < g.dim[fixed]; ++s) {
    const View view = MakeView(image, axis, s);
    values.resize(size_t(view.width * view.height));
    // The view is cut on the image's grid but read through the label map's own layout, so s counts
    // image slices even when the map stores its axes in another order or direction.
    LabelPlane(*set.map, PlaneOf(view, g, set.labels.layout), values.data());
    // Only the outer bounds are kept: labels in slices 10 and 40 alone give 10 to 40, with the
    // empty slices between them included.
    if (std::any_of(values.begin(), values.end(), [](int64_t v) { return v != 0; })) {
      lo = std::min(lo, s);
      hi = std::max(hi, s);
    }
  }
  if (hi >= 0) {
    *first = lo;
    *last = hi;
  }
}

// An explicit --slices range is taken as written and ignores both the count and the labels.
// Otherwise the slices are spread evenly over the extent found by Extent.
std::vector<int64_t> ChooseSlices(const MosaicOptions& o, const Image& image, const FigureSet& set, int fixed) {
  const int64_t count = image.geometry.dim[fixed];
  std::vector<int64_t> slices;
  if (!o.slices.empty()) {
    // A:B:STEP, B included.
    std::vector<std::string> parts(1);
    // Splitting keeps empty parts, so "5:" gives two parts, the second empty, and it is left to
    // ParseInteger to judge that text.
    for (char c : o.slices) {
      if (c == ':') parts.emplace_back();
      else parts.back() += c;
    }
    if (parts.size() < 2 || parts.size() > 3) throw ToolError(kUsage, "--slices: '" + o.slices + "' is not A:B or A:B:STEP");
    const int64_t a = ParseInteger("--slices", parts[0], 0, INT64_MAX), b = ParseInteger("--slices", parts[1], 0, INT64_MAX);
    const int64_t step = parts.size() == 3 ? ParseInteger("--slices", parts[2], 1, INT64_MAX) : 1;
    if (b < a) throw ToolError(kUsage, "--slices: the range " + o.slices + " is empty");
    // B is included, so the largest value accepted is count - 1.
    if (b >= count)
      throw ToolError(kMismatch, image.path + ": --slices " + o.slices + " reaches past the " + std::to_string(count) +
                                     " slices of the " + std::string(1, o.render.axis) + " axis");
    // 3:9:2 gives 3, 5, 7, 9, while 3:8:2 ends at 7. A range holding more than 1000 slices is cut
    // after the first 1000.
    for (int64_t s = a; s <= b && slices.size() < 1000; s += step) slices.push_back(s);
    return slices;
  }
  int64_t first, last;
  Extent(image, set, fixed, &first, &last);
  // No more slices are asked for than the extent holds, so neighbouring positions below are at
  // least one slice apart.
  const int64_t n = std::min<int64_t>(o.count.value_or(12), last - first + 1);
  // Both ends are included: 4 slices over 10 to 40 give 10, 20, 30, 40. A single slice takes the
  // middle, 25, which also keeps n - 1 from being a zero divisor.
  for (int64_t i = 0; i < n; ++i)
    slices.push_back(n == 1 ? (first + last) / 2 : first + int64_t(std::llround(double(last - first) * double(i) / double(n - 1))));
  // Removes only neighbouring repeats, which is enough because the positions never decrease.
  slices.erase(std::unique(slices.begin(), slices.end()), slices.end());
  return slices;
}

}  // namespace

// The set is built on the heap and returned by pointer because its labels member points at the
// set's own table and map. Moving or copying a FigureSet by value would leave those pointers aimed
// at the old object.
std::unique_ptr<FigureSet> LoadFigureLabels(const RenderOptions& o, const Image& image) {
  auto set = std::make_unique<FigureSet>();
  if (!o.lut.empty()) set->table = LabelTable::Load(o.lut);
  // Set even when there is no lookup file, so the labels refer to a default table and not to
  // nothing.
  set->labels.table = &set->table;
  if (!o.labels.empty()) {
    set->map = ReadImage(o.labels);
    set->labels.layout = Align(image, *set->map, o.geometry);
    set->labels.map = &*set->map;
    // Volumes are measured only when asked for and only with a label map; otherwise volumes stays
    // empty and callers pass a null pointer to Compose.
    if (o.look.volumes) set->volumes = LabelVolumesMl(*set->map);
  }
  return set;
}

// Gives pixels per millimetre so that the columns together, margins included, fit a width of 2047
// pixels. Height plays no part.
double DefaultScale(const View& view, const Geometry& g, int64_t columns) {
  double du, dv;
  ViewSpacing(view, g, &du, &dv);
  const double extent = double(view.width) * du * g.mmPerUnit;
  const double room = 2047.0 / double(columns) - 2.0 * double(kTileMargin);
  // Rounded down to three decimals so the tile cannot outgrow its room: 500 pixels for 240 mm give
  // 2.083. The floor of 0.01 also catches the case where many columns leave no room and the
  // quotient turns negative.
  return std::max(0.01, std::floor(room / extent * 1000) / 1000);
}

int Mosaic(const MosaicOptions& o) {
  const RenderOptions& r = o.render;
  CheckOutputName(r.output, {OutputKind::kPng});
  const Image image = ReadImage(r.image, {true, r.volume});
  const std::unique_ptr<FigureSet> set = LoadFigureLabels(r, image);
  const int fixed = r.axis == 'x' ? 0 : r.axis == 'y' ? 1 : 2;
  const std::vector<int64_t> slices = ChooseSlices(o, image, *set, fixed);
  // The default is up to four columns but never more than there are tiles. Only a given --columns
  // can therefore trip the check below.
  const int64_t columns = o.columns.value_or(std::min<int64_t>(4, int64_t(slices.size())));
  if (columns > int64_t(slices.size()))
    throw ToolError(kUsage, "--columns " + std::to_string(columns) + " is more than the " +
                                std::to_string(slices.size()) + " tiles");

  // One window for every tile: as given, or the range over the chosen slices.
  FigureOptions look = r.look;
  // RenderOptions holds the opacity outside its look, so it has to be copied over before the tiles
  // are drawn.
  look.opacity = r.opacity;
  double lower = 0, upper = 0;
  // The first slice sets the pair and later ones widen it: ranges of 0 to 80 and -20 to 60 give
  // -20 to 80. A window fixed by the options or a preset comes out the same for every slice, so
  // the union changes nothing.
  for (size_t i = 0; i < slices.size(); ++i) {
    const View view = MakeView(image, r.axis, slices[i]);
    double lo, hi;
    ChooseWindow(r, image, PlaneOf(view, image.geometry, OwnLayout(image.geometry)), &lo, &hi);
    lower = i ? std::min(lower, lo) : lo;
    upper = i ? std::max(upper, hi) : hi;
  }
  look.lower = lower;
  look.upper = upper;
  // All views cut the same axis, so the scale and tile size worked out for the first one serve
  // every tile.
  const View first = MakeView(image, r.axis, slices[0]);
  const double scale = look.scale ? *look.scale : DefaultScale(first, image.geometry, columns);
  int64_t tileW, tileH;
  TileSize(first, image.geometry, scale, &tileW, &tileH);
  // Estimates three bytes a pixel over all tiles with their margins, and refuses before any tile
  // is rendered. Twenty tiles of 500 x 500 pixels, margins included, come to 15,000,000 bytes.
  if (uint64_t(tileW + 2 * kTileMargin) * uint64_t(tileH + 2 * kTileMargin) * slices.size() * 3 > MemoryLimit())
    throw ToolError(kUnsupported, "--scale " + ShortestText(scale) + " makes a figure larger than the memory limit");

  std::vector<Tile> tiles;
  for (int64_t s : slices) tiles.push_back(RenderTile(image, set->labels, MakeView(image, r.axis, s), scale, look));
  std::vector<std::string> legend;
  const Picture figure = Compose(tiles, columns, set->labels, look, set->volumes ? &*set->volumes : nullptr, &legend);
  WritePng(r.output, figure);
  std::printf("window %g .. %g\n", lower, upper);
  std::printf("slices");
  for (int64_t s : slices) std::printf(" %lld", (long long)s);
  std::printf("\n");
  if (look.legend)
    for (const std::string& line : legend) std::printf("legend: %s\n", line.c_str());
  std::printf("wrote %s (%lldx%lld: %zu tiles of %lldx%lld in %lld columns, %g px/mm)\n", r.output.c_str(),
              (long long)figure.width, (long long)figure.height, tiles.size(), (long long)tileW, (long long)tileH,
              (long long)columns, scale);
  return kOk;
}

}  // namespace quorvel_tool
