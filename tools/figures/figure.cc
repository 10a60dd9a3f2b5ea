// figure.cc -- tiles, outlines, legend and colour bar.
#include "figures/figure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "figures/canvas.h"
#include "image/library_calls.h"
#include "image/slices.h"

namespace quorvel_tool {
namespace {

// Turns slices of an image into annotated tiles and lays them out as one figure. RenderTile
// windows a plane, resamples it to display pixels, colours or outlines the labels, and adds
// margins with letters and the slice position. Each tile carries the set of labels it shows, and
// Compose merges those sets into the legend under the grid. DefaultScale and TileSize work from
// the same view spacing, so a scale from the first gives the tile width it planned for, up to
// pixel rounding.
constexpr uint32_t kBackground = 0x000000, kText = 0xF0F0F0, kLetters = 0xFFD84A;

std::string Format(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// Nearest voxel of each display pixel along one axis.
std::vector<int64_t> Nearest(int64_t display, int64_t voxels) {
  // Three voxels over six pixels give 0, 0, 1, 1, 2, 2; the cap at voxels - 1 keeps a rounded
  // result inside the plane.
  std::vector<int64_t> out(static_cast<size_t>(display));
  for (int64_t u = 0; u < display; ++u)
    out[size_t(u)] = std::min(voxels - 1, int64_t(std::floor((double(u) + 0.5) * double(voxels) / double(display))));
  return out;
}

// Bilinear samples at display pixel centres, clamped at the edges.
std::vector<int16_t> Smooth(const std::vector<int16_t>& in, int64_t width, int64_t height, int64_t dw, int64_t dh) {
  std::vector<int16_t> out(size_t(dw * dh));
  for (int64_t v = 0; v < dh; ++v) {
    // The half-pixel shifts line up pixel centres with voxel centres. Two samples 0 and 100 drawn
    // over four pixels fall at 0, 0.25, 0.75 and 1 after clamping, giving 0, 25, 75 and 100.
    const double y = std::clamp((double(v) + 0.5) * double(height) / double(dh) - 0.5, 0.0, double(height - 1));
    const int64_t y0 = int64_t(y), y1 = std::min(height - 1, y0 + 1);
    const double fy = y - double(y0);
    for (int64_t u = 0; u < dw; ++u) {
      const double x = std::clamp((double(u) + 0.5) * double(width) / double(dw) - 0.5, 0.0, double(width - 1));
      const int64_t x0 = int64_t(x), x1 = std::min(width - 1, x0 + 1);
      const double fx = x - double(x0);
      const auto at = [&](int64_t r, int64_t c) { return double(in[size_t(r * width + c)]); };
      const double value = (at(y0, x0) * (1 - fx) + at(y0, x1) * fx) * (1 - fy) + (at(y1, x0) * (1 - fx) + at(y1, x1) * fx) * fy;
      // The value is a weighted mean of int16 samples, so it fits the type again.
      out[size_t(v * dw + u)] = int16_t(std::lround(value));
    }
  }
  return out;
}

// Each label's boundary: labelled pixels with a 4-neighbour of another value (pixels
// outside the plane do not count), widened inward to `width` pixels.
std::vector<uint8_t> Outline(const std::vector<uint8_t>& labels, int64_t w, int64_t h, int width) {
  std::vector<uint8_t> out(labels.size(), 0);
  const auto at = [&](int64_t r, int64_t c) { return labels[size_t(r * w + c)]; };
  for (int64_t r = 0; r < h; ++r)
    for (int64_t c = 0; c < w; ++c) {
      const uint8_t l = at(r, c);
      if (l && ((c > 0 && at(r, c - 1) != l) || (c + 1 < w && at(r, c + 1) != l) || (r > 0 && at(r - 1, c) != l) ||
                (r + 1 < h && at(r + 1, c) != l)))
        out[size_t(r * w + c)] = l;
    }
  for (int step = 1; step < width; ++step) {
    // Each pass reads out and writes next, so the line grows by exactly one pixel a pass. A 5 x 5
    // label amid other values has 16 boundary pixels, 24 at width 2 and all 25 at width 3.
    std::vector<uint8_t> next = out;
    for (int64_t r = 0; r < h; ++r)
      for (int64_t c = 0; c < w; ++c) {
        const size_t i = size_t(r * w + c);
        const uint8_t l = labels[i];
        if (!l || out[i]) continue;
        if ((c > 0 && out[i - 1] == l) || (c + 1 < w && out[i + 1] == l) || (r > 0 && out[i - size_t(w)] == l) ||
            (r + 1 < h && out[i + size_t(w)] == l))
          next[i] = l;
      }
    out.swap(next);
  }
  return out;
}

}  // namespace

// Divides a row's pixels among the columns, takes off both margins and fits the view's width into
// the rest; height is not considered. Rounding down to thousandths keeps the slice within its
// room: 900 pixels for an extent of 256 give 3.515, not 3.516.
double DefaultScale(const View& view, const Geometry& g, int64_t columns) {
  double du, dv;
  ViewSpacing(view, g, &du, &dv);
  const double extent = double(view.width) * du * g.mmPerUnit;
  const double room = 2047.0 / double(columns) - 2.0 * double(kTileMargin);
  return std::max(0.01, std::floor(room / extent * 1000) / 1000);
}

// Each axis uses its own spacing, so uneven voxels keep their true proportions: 100 rows of 3 mm
// at scale 2 become 600 pixels. Margins are not included, and a thin slice still gets one pixel.
void TileSize(const View& view, const Geometry& g, double scale, int64_t* width, int64_t* height) {
  double du, dv;
  ViewSpacing(view, g, &du, &dv);
  *width = std::max<int64_t>(1, std::llround(double(view.width) * du * g.mmPerUnit * scale));
  *height = std::max<int64_t>(1, std::llround(double(view.height) * dv * g.mmPerUnit * scale));
}

Tile RenderTile(const Image& image, const FigureLabels& labels, const View& view, double scale,
                const FigureOptions& o) {
  const Geometry& g = image.geometry;
  const Plane plane = PlaneOf(view, g, OwnLayout(g));
  const Samples samples = WindowedSamples(image, plane, o.lower, o.upper);
  int64_t dw, dh;
  TileSize(view, g, scale, &dw, &dh);
  // These lookups serve the labels as well as the unsmoothed image, so the label plane must have
  // the same width and height as the image plane.
  const std::vector<int64_t> columns = Nearest(dw, plane.width), rows = Nearest(dh, plane.height);
  const size_t n = size_t(dw * dh);
  std::vector<int16_t> display(n);
  if (o.smooth) {
    display = Smooth(samples.values, plane.width, plane.height, dw, dh);
  } else {
    for (int64_t v = 0; v < dh; ++v)
      for (int64_t u = 0; u < dw; ++u)
        display[size_t(v * dw + u)] = samples.values[size_t(rows[size_t(v)] * plane.width + columns[size_t(u)])];
  }

  Tile tile;
  tile.imageWidth = dw;
  tile.imageHeight = dh;
  SliceColours colours;
  // An identity index and all-zero label bytes stand in when there is no label map; CompactLabels
  // replaces the whole structure otherwise.
  for (int i = 0; i < 256; ++i) colours.index[i] = uint8_t(i);
  colours.bytes.assign(n, 0);
  if (labels.map) {
    // Labels are resampled by nearest neighbour only, so no label value is invented.
    std::vector<int64_t> voxels(plane.Pixels()), shown(n);
    LabelPlane(*labels.map, PlaneOf(view, g, labels.layout), voxels.data());
    for (int64_t v = 0; v < dh; ++v)
      for (int64_t u = 0; u < dw; ++u)
        shown[size_t(v * dw + u)] = voxels[size_t(rows[size_t(v)] * plane.width + columns[size_t(u)])];
    // Works on the resampled pixels, so a label that falls between display pixels is not among its
    // input.
    colours = CompactLabels(shown, *labels.table, labels.map->path);
    tile.labels.insert(colours.labels.begin(), colours.labels.end());
  }
  const bool outline = labels.map && o.outline;
  const std::vector<uint8_t> none(n, 0);
  Picture picture;
  picture.width = dw;
  picture.height = dh;
  picture.bgr.resize(3 * n);
  // The fill is left out only when an outline takes its place; with outlines off, labels are
  // filled whatever o.fill says.
  RenderPixels(display.data(), dw, dh, outline && !o.fill ? none.data() : colours.bytes.data(), colours.colours,
               colours.index, o.opacity, samples.upper, samples.lower, picture.bgr.data());
  if (outline) {
    // The outline in full colour on black (every sample below the window), laid over the
    // slice with black as the key colour.
    const std::vector<uint8_t> edges = Outline(colours.bytes, dw, dh, o.outlineWidth);
    const std::vector<int16_t> dark(n, -32768);
    std::vector<uint8_t> drawn(3 * n);
    RenderPixels(dark.data(), dw, dh, edges.data(), colours.colours, colours.index, 1.0f, 32767, -32768, drawn.data());
    // The slice is both an input and the output here, so the outline is blended in place.
    BlendPixels(0.0f, n, picture.bgr.data(), drawn.data(), 0x000000, picture.bgr.data());
  }

  // The image in its margins, with the orientation letters and the slice's position.
  tile.picture = Blank(dw + 2 * kTileMargin, dh + 2 * kTileMargin, kBackground);
  Place(&tile.picture, picture, kTileMargin, kTileMargin);
  // Letters and position are drawn on every tile, so a missing font fails the tile with the
  // constructor's ToolError.
  const Font font(13);
  const auto letters = EdgeLetters(view);
  const auto letter = [&](char c, int64_t cx, int64_t cy) {
    const std::string s(1, c);
    font.Draw(&tile.picture, cx - font.Width(s) / 2, cy - font.height() / 2, s, kLetters);
  };
  letter(letters[0], kTileMargin / 2, kTileMargin + dh / 2);
  letter(letters[1], kTileMargin + dw + kTileMargin / 2, kTileMargin + dh / 2);
  letter(letters[2], kTileMargin + dw / 2, kTileMargin / 2);
  letter(letters[3], kTileMargin + dw / 2, kTileMargin + dh + kTileMargin / 2);
  font.Draw(&tile.picture, 2, kTileMargin + dh + 3, SlicePosition(view, g), kText);
  return tile;
}

// Needs at least one tile and one column. The first tile sets the cell size, so all tiles should
// share it; a larger one would run into its neighbour's cell.
Picture Compose(const std::vector<Tile>& tiles, int64_t columns, const FigureLabels& labels,
                const FigureOptions& o, const std::map<int64_t, double>* volumesMl,
                std::vector<std::string>* legendLines) {
  const int64_t tileW = tiles[0].picture.width, tileH = tiles[0].picture.height;
  // Rounds up, so 7 tiles in 3 columns take 3 rows.
  const int64_t rows = (int64_t(tiles.size()) + columns - 1) / columns;
  const int64_t width = columns * tileW;
  const Font font(13);
  constexpr int64_t kBar = 34, kEntry = 18, kEntryWidth = 260;

  std::set<int64_t> shown;
  for (const Tile& t : tiles) shown.insert(t.labels.begin(), t.labels.end());
  std::vector<std::string> entries;
  // Runs parallel to entries: the legend takes entry e's swatch colour from order[e].
  const std::vector<int64_t> order(shown.begin(), shown.end());
  for (int64_t label : order) {
    std::string line = std::to_string(label);
    const std::string name = labels.table->Name(label);
    // A name equal to the number is left out, so the line does not show it twice.
    if (name != line) line += "  " + name;
    if (volumesMl && volumesMl->count(label)) line += "  " + Format("%.3f mL", volumesMl->at(label));
    entries.push_back(line);
  }
  const int64_t entryColumns = std::max<int64_t>(1, width / kEntryWidth);
  // Heights are settled before the canvas is made. A figure 1000 wide holds 3 entry columns, so 7
  // entries need 3 rows and 8 + 18 * 3 = 62 pixels.
  const int64_t legendH = o.legend && !entries.empty()
                              ? 8 + kEntry * ((int64_t(entries.size()) + entryColumns - 1) / entryColumns) : 0;
  const int64_t barH = o.colorbar ? kBar : 0;
  Picture figure = Blank(width, rows * tileH + barH + legendH, kBackground);
  for (size_t t = 0; t < tiles.size(); ++t)
    Place(&figure, tiles[t].picture, int64_t(t) % columns * tileW, int64_t(t) / columns * tileH);

  int64_t y = rows * tileH;
  if (o.colorbar) {
    // The window's greys as the library draws them: samples 0..255 through the window 0..255.
    const int64_t barW = std::min<int64_t>(width - 2 * kTileMargin, 512);
    const std::string low = Format("%g", o.lower), high = Format("%g", o.upper);
    // The bar is centred unless the low value's text needs more room on its left; its width then
    // shrinks to leave space for the high value.
    const int64_t x0 = std::max<int64_t>(kTileMargin + font.Width(low) + 6, (width - barW) / 2);
    const int64_t w = std::max<int64_t>(1, std::min(barW, width - x0 - font.Width(high) - 8));
    std::vector<int16_t> ramp(size_t(w * 12));
    // The ramp ends at exactly 255 in the last column, and a bar one pixel wide avoids dividing by
    // zero.
    for (int64_t r = 0; r < 12; ++r)
      for (int64_t c = 0; c < w; ++c) ramp[size_t(r * w + c)] = int16_t(w > 1 ? c * 255 / (w - 1) : 255);
    const std::vector<uint8_t> none(ramp.size(), 0);
    uint32_t noColours[256] = {0};
    uint8_t index[256];
    for (int i = 0; i < 256; ++i) index[i] = uint8_t(i);
    Picture bar;
    bar.width = w;
    bar.height = 12;
    bar.bgr.resize(3 * ramp.size());
    RenderPixels(ramp.data(), w, 12, none.data(), noColours, index, 0.0f, 255, 0, bar.bgr.data());
    Place(&figure, bar, x0, y + 11);
    font.Draw(&figure, x0 - font.Width(low) - 6, y + 9, low, kText);
    font.Draw(&figure, x0 + w + 6, y + 9, high, kText);
    y += kBar;
  }
  if (legendH) {
    for (size_t e = 0; e < entries.size(); ++e) {
      // Entries fill a row before the next begins: with 3 columns, entry 4 sits at x = 268, one
      // row down.
      const int64_t x = int64_t(e) % entryColumns * kEntryWidth + 8, top = y + 4 + int64_t(e) / entryColumns * kEntry;
      FillRect(&figure, x, top + 3, 12, 12, labels.table->Colour(order[e]));
      font.Draw(&figure, x + 18, top + 1, entries[e], kText);
    }
  }
  // The lines are handed back even when the legend is not drawn.
  if (legendLines) *legendLines = entries;
  return figure;
}

}  // namespace quorvel_tool
