// cmd_render.cc -- `quorvel render`: a slice through a window, with label colours and a
// key-colour overlay, through E_MakePixelData and E_AddAlphaBlendingImage.
#include <cstdio>

#include "commands.h"
#include "dicom_io.h"
#include "label_table.h"
#include "library_calls.h"
#include "png_io.h"
#include "slices.h"

namespace quorvel_tool {
namespace {

struct Preset {
  const char* name;
  // Width comes before center here, as in the table below, and both are in the image's scaled
  // units.
  double width, center;
};
// The lung entry, width 1500 around -600, becomes a window from -1350 to 150. The names are
// repeated in the error text of ChooseWindow, which has to be changed along with this table.
constexpr Preset kPresets[] = {{"soft-tissue", 400, 40}, {"lung", 1500, -600}, {"bone", 1800, 400}, {"brain", 80, 40}};

}  // namespace

// The window in the image's scaled units.
void ChooseWindow(const RenderOptions& o, const Image& image, const Plane& plane, double* lower, double* upper) {
  // The first complete choice wins: both limits, then center with width, then a preset, then the
  // DICOM window, then the slice's range. Half a pair is passed over, so a lower limit without an
  // upper one falls through to the next choice. Center 40 with width 400 gives -160 to 240.
  if (o.lower && o.upper) {
    *lower = *o.lower;
    *upper = *o.upper;
  } else if (o.center && o.width) {
    *lower = *o.center - *o.width / 2;
    *upper = *o.center + *o.width / 2;
  } else if (!o.preset.empty()) {
    // A match returns from inside the loop, so reaching the throw after it means that no name
    // matched.
    for (const Preset& p : kPresets)
      if (o.preset == p.name) {
        *lower = p.center - p.width / 2;
        *upper = p.center + p.width / 2;
        return;
      }
    throw ToolError(kUsage, "--preset: unknown preset '" + o.preset + "' (soft-tissue, lung, bone, brain)");
  } else if (!DicomWindow(image, lower, upper)) {  // a DICOM series' own Window Center/Width
    // This is the one choice that depends on the plane, so two slices of one image can get
    // different windows. Mosaic joins them into one for that reason.
    ScaledRange(image, plane, lower, upper);         // else the slice's own range
  }
}

namespace {

// One slice as a figure: one tile of a mosaic, with its legend and colour bar.
int RenderFigure(const RenderOptions& o, const Image& image, const View& view, double lower, double upper) {
  // The options are const, so the window and opacity are filled into a copy.
  FigureOptions look = o.look;
  look.lower = lower;
  look.upper = upper;
  look.opacity = o.opacity;
  const std::unique_ptr<FigureSet> set = LoadFigureLabels(o, image);
  // One column gives the single tile the full width that DefaultScale allows.
  const double scale = look.scale ? *look.scale : DefaultScale(view, image.geometry, 1);
  const std::vector<Tile> tiles = {RenderTile(image, set->labels, view, scale, look)};
  std::vector<std::string> legend;
  // The volumes pointer refers into set, which must stay alive until Compose returns.
  const Picture figure = Compose(tiles, 1, set->labels, look, set->volumes ? &*set->volumes : nullptr, &legend);
  WritePng(o.output, figure);
  std::printf("window %g .. %g\n", lower, upper);
  if (look.legend)
    for (const std::string& line : legend) std::printf("legend: %s\n", line.c_str());
  std::printf("wrote %s (%lldx%lld, %g px/mm)\n", o.output.c_str(), (long long)figure.width, (long long)figure.height, scale);
  return kOk;
}

}  // namespace

int Render(const RenderOptions& o) {
  CheckOutputName(o.output, {OutputKind::kPng});
  const Image image = ReadImage(o.image, {true, o.volume});
  const View view = MakeView(image, o.axis, o.slice);
  // The image is read through its own layout; a label map needs the same view with the layout that
  // Align returns.
  const Plane plane = PlaneOf(view, image.geometry, OwnLayout(image.geometry));
  if (image.volumes > 1) std::printf("volume %lld of %lld (--volume)\n", (long long)image.volume, (long long)image.volumes);

  double lower, upper;
  ChooseWindow(o, image, plane, &lower, &upper);
  // The figure path loads labels and draws on its own. The key-colour overlay below belongs to the
  // plain path only.
  if (o.figure) return RenderFigure(o, image, view, lower, upper);
  const Samples samples = WindowedSamples(image, plane, lower, upper);
  // When the samples are still stored values, the window has been converted to integers in stored
  // units, and both forms are printed. Otherwise the values were mapped to grey first.
  if (samples.stored)
    std::printf("window %g .. %g (stored %d .. %d)\n", lower, upper, samples.lower, samples.upper);
  else
    std::printf("window %g .. %g (%s values mapped to grey)\n", lower, upper, image.typeName.c_str());
  if (samples.nonFinite)
    std::fprintf(stderr, "warning: %s: %zu non-finite voxels in the slice are shown as 0 grey\n", image.path.c_str(),
                 samples.nonFinite);

  SliceColours colours;
  // An identity table with every label byte at 0 lets RenderPixels be called the same way with or
  // without a label map.
  for (int i = 0; i < 256; ++i) colours.index[i] = uint8_t(i);
  colours.bytes.assign(plane.Pixels(), 0);
  if (!o.labels.empty()) {
    const LabelTable table = o.lut.empty() ? LabelTable() : LabelTable::Load(o.lut);
    const Image labels = ReadImage(o.labels);
    const Layout layout = Align(image, labels, o.geometry);
    std::vector<int64_t> values(plane.Pixels());
    // Labels arrive as 64-bit values, one for each pixel of the image's plane.
    const size_t nonFinite = LabelPlane(labels, PlaneOf(view, image.geometry, layout), values.data());
    if (nonFinite)
      std::fprintf(stderr, "warning: %s: %zu non-finite voxels in the slice are unlabelled\n", labels.path.c_str(),
                   nonFinite);
    // Replaces the whole struct, so the bytes, colours and index table passed on below come from
    // the same set of labels.
    colours = CompactLabels(values, table, labels.path);
  }

  Picture picture;
  picture.width = plane.width;
  picture.height = plane.height;
  // Three bytes a pixel, with no padding between rows.
  picture.bgr.resize(3 * plane.Pixels());
  // The upper limit is passed before the lower one. Both are integers, so swapping them would
  // compile without complaint.
  RenderPixels(samples.values.data(), plane.width, plane.height, colours.bytes.data(), colours.colours, colours.index,
               o.opacity, samples.upper, samples.lower, picture.bgr.data());
  if (!o.overlay.empty()) {
    // The picture's size is passed along because the blend walks both buffers with a single pixel
    // count, so the overlay must have as many pixels as the picture.
    const Picture overlay = ReadPng(o.overlay, picture.width, picture.height);
    // The picture is both an input and the destination, so the overlay is blended in place over
    // the finished label colours.
    BlendPixels(o.alpha, plane.Pixels(), picture.bgr.data(), overlay.bgr.data(), o.key, picture.bgr.data());
  }
  WritePng(o.output, picture);
  std::printf("wrote %s (%lldx%lld)\n", o.output.c_str(), (long long)picture.width, (long long)picture.height);
  return kOk;
}

}  // namespace quorvel_tool
