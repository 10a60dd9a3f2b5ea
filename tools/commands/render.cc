// render.cc -- `quorvel render`: a slice through a window, with label colours and a
// key-colour overlay, through E_MakePixelData and E_AddAlphaBlendingImage; or, with a
// figure option, the slice as a figure of one tile.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "commands/command.h"
#include "commands/look.h"
#include "image/label_table.h"
#include "image/library_calls.h"
#include "image/slices.h"
#include "io/image_io.h"
#include "io/table.h"

namespace quorvel_tool {
namespace {

// One slice as a figure: one tile of a mosaic, with its legend and colour bar.
int RenderFigure(const LookOptions& o, const Image& image, const View& view, const Window& window) {
  FigureOptions look = o.look;
  // The caller's options are const, so a copy takes the window chosen for this image and the
  // opacity. RenderTile and Compose both receive that copy, which keeps the tile and the figure
  // around it on the same limits.
  look.lower = window.lower;
  look.upper = window.upper;
  look.opacity = o.opacity;
  const std::unique_ptr<FigureSet> set = LoadFigureLabels(o, image);
  // A given scale wins; otherwise one is derived from the view and the grid. The same number draws
  // the tile and is reported as px/mm at the end.
  const double scale = look.scale ? *look.scale : DefaultScale(view, image.geometry, 1);
  const std::vector<Tile> tiles = {RenderTile(image, set->labels, view, scale, look)};
  std::vector<std::string> legend;
  // The optional volumes go in as a borrowed pointer, null when there are none, so `set` has to
  // stay alive through this call. Compose fills `legend`, which is printed below only when the
  // look asks for a legend.
  const Picture figure = Compose(tiles, 1, set->labels, look, set->volumes ? &*set->volumes : nullptr, &legend);
  WritePicture(o.output, figure);
  Tell("window " + ShortestText(window.lower) + " .. " + ShortestText(window.upper));
  if (look.legend)
    for (const std::string& line : legend) Tell("legend: " + line);
  char text[128];
  std::snprintf(text, sizeof text, " (%lldx%lld, %g px/mm)", (long long)figure.width, (long long)figure.height, scale);
  Tell("wrote " + o.output + text);
  return kOk;
}

// The output name is checked before the image is read, so an unusable name fails without that
// work. View, plane and window are then settled once, ahead of the branch, and a figure and a
// plain slice of the same options share them.
int Render(const LookOptions& o) {
  CheckOutputName(o.output, {OutputKind::kPng});
  const Image image = ReadImage(o.image, o.read);
  WarnNotes(image, kShowing);
  const View view = MakeView(image.geometry, o.plane.value_or(StoredPlane(image.geometry)), o.slice, image.path);
  const Plane plane = PlaneOf(view, image.geometry, OwnLayout(image.geometry));
  if (image.volumes > 1)
    Tell("volume " + std::to_string(image.volume) + " of " + std::to_string(image.volumes) + " (--volume)");

  const Window window = ChooseWindow(o.window, image, plane);
  if (o.figure) return RenderFigure(o, image, view, window);
  const Samples samples = WindowedSamples(image, plane, window.lower, window.upper);
  // When the samples are stored values, the window is also reported in stored units, as the limits
  // RenderPixels will get; otherwise the line names the voxel type whose values were mapped to
  // grey.
  Tell("window " + ShortestText(window.lower) + " .. " + ShortestText(window.upper) +
       (samples.stored ? " (stored " + std::to_string(samples.lower) + " .. " + std::to_string(samples.upper) + ")"
                       : std::string(" (") + image.typeName() + " values mapped to grey)"));
  if (samples.nonFinite)
    Warn(image.path + ": " + std::to_string(samples.nonFinite) + " non-finite voxels in the slice are shown as 0 grey");

  SliceColours colours;
  // Without a label map, each pixel has label byte 0 and the index maps each byte to itself (7 to
  // 7), so the RenderPixels call below needs no separate unlabelled path.
  for (int i = 0; i < 256; ++i) colours.index[i] = uint8_t(i);
  colours.bytes.assign(plane.Pixels(), 0);
  if (!o.labels.empty()) {
    const Image labels = ReadImage(o.labels, o.read.LabelsFor(image));
    const LabelTable table = LabelTable::For(o.lut, labels);
    WarnNotes(labels, kShowing | kCombining);
    const Layout layout = Align(image, labels, o.geometry);
    std::vector<int64_t> values(plane.Pixels());
    // The label map is walked through the image's own view and the aligned layout, so values[i]
    // belongs to picture pixel i even where the two files store their voxels differently.
    const size_t nonFinite = LabelPlane(labels, PlaneOf(view, image.geometry, layout), values.data());
    if (nonFinite)
      Warn(labels.path + ": " + std::to_string(nonFinite) + " non-finite voxels in the slice are unlabelled");
    // Labels are 64-bit here but RenderPixels takes one byte a pixel. The whole SliceColours is
    // replaced, because bytes, colours and index have to agree with one another.
    colours = CompactLabels(values, table, labels.path);
  }

  Picture picture;
  picture.width = plane.width;
  picture.height = plane.height;
  // Three bytes a pixel with no row padding: a 4x2 slice takes 24 bytes.
  picture.bgr.resize(3 * plane.Pixels());
  // The upper limit goes before the lower one here, the reverse of WindowedSamples; swapping them
  // would compile without complaint.
  RenderPixels(samples.values.data(), plane.width, plane.height, colours.bytes.data(), colours.colours, colours.index,
               o.opacity, samples.upper, samples.lower, picture.bgr.data());
  if (!o.overlay.empty()) {
    std::vector<std::string> warnings;
    const Picture overlay = ReadPicture(o.overlay, picture.width, picture.height, o.read.maxBytes, &warnings);
    Warn(warnings);
    // The picture is both the lower layer and the destination, so the blend is done in place. One
    // pixel count covers both buffers, which is why the overlay was read for the picture's width
    // and height.
    BlendPixels(o.alpha, plane.Pixels(), picture.bgr.data(), overlay.bgr.data(), o.key, picture.bgr.data());
  }
  WritePicture(o.output, picture);
  Tell("wrote " + o.output + " (" + std::to_string(picture.width) + "x" + std::to_string(picture.height) + ")");
  return kOk;
}

}  // namespace

Command RegisterRender(CLI::App& app, const GlobalOptions& global) {
  struct State {
    LookOptions options;
    LookTexts texts;
  };
  auto s = std::make_shared<State>();
  CLI::App* c = app.add_subcommand("render", "Render a slice through a window, with label colours and an overlay");
  AddLookOptions(c, &s->options, &s->texts, false);
  // The lambda's copy of `s` keeps alive the fields that the option parser writes into. Texts
  // become values only when the command runs, after the command line has been read.
  return {c, [s, &global] {
            ParseLookOptions(s->texts, global, &s->options);
            return Render(s->options);
          }};
}

}  // namespace quorvel_tool
