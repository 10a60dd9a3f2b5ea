// figure.h -- figures of slices at true proportions: tiles resampled to square display
// pixels, labels filled or outlined, orientation letters and the slice's position around
// each tile, a legend and a colour bar of the window. The slices themselves are drawn by
// the library (E_MakePixelData, with outlines laid over by E_AddAlphaBlendingImage).
#ifndef QUORVEL_TOOLS_FIGURES_FIGURE_H
#define QUORVEL_TOOLS_FIGURES_FIGURE_H

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "image/geometry.h"
#include "image/image.h"
#include "image/label_table.h"
#include "image/picture.h"
#include "image/view.h"

namespace quorvel_tool {

// The margin around each tile's image, for its letters and caption.
constexpr int64_t kTileMargin = 20;

struct FigureOptions {
  std::optional<double> scale;  // display pixels per mm; default: fit the width limit
  bool outline = false, fill = false, smooth = false;
  int outlineWidth = 1;  // display pixels
  float opacity = 0.4f;
  double lower = 0, upper = 1;  // the window, scaled units
  bool legend = false, volumes = false, colorbar = false;
};

// The labels of a figure: the map, where it lies in the image's grid, and the colours.
struct FigureLabels {
  const Image* map = nullptr;
  Layout layout;
  const LabelTable* table = nullptr;
};

struct Tile {
  Picture picture;              // the image with its margins
  int64_t imageWidth = 0, imageHeight = 0;
  std::set<int64_t> labels;     // labels shown in the tile
};

// The largest scale (pixels per mm) that keeps `columns` tiles of the view, with their
// margins, within 2048 pixels in all.
double DefaultScale(const View& view, const Geometry& g, int64_t columns);

// The display size of a view's image at `scale` pixels per mm.
void TileSize(const View& view, const Geometry& g, double scale, int64_t* width, int64_t* height);

Tile RenderTile(const Image& image, const FigureLabels& labels, const View& view, double scale,
                const FigureOptions& options);

// Tiles in a grid of `columns`, then the colour bar and the legend (with each label's
// volume in mL, given `volumesMl`) below them.
Picture Compose(const std::vector<Tile>& tiles, int64_t columns, const FigureLabels& labels,
                const FigureOptions& options, const std::map<int64_t, double>* volumesMl,
                std::vector<std::string>* legendLines);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_FIGURES_FIGURE_H
