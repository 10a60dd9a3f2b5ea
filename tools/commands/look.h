// look.h -- what `render` and `mosaic` share: the image and its plane, the window, the
// label map and colour table, and the figure options; and the label map of a figure.
#ifndef QUORVEL_TOOLS_COMMANDS_LOOK_H
#define QUORVEL_TOOLS_COMMANDS_LOOK_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "commands/common.h"
#include "figures/figure.h"
#include "image/label_table.h"
#include "image/view.h"
#include "image/window.h"

namespace quorvel_tool {

struct LookOptions {
  std::string image, labels, lut, overlay, output;
  ReadOptions read;
  std::optional<int64_t> slice;     // default: the middle one
  std::optional<PlaneKind> plane;   // default: the plane the image's slices were stored in
  WindowRequest window;
  float opacity = 0.4f;
  uint32_t key = 0xFF00FF;
  float alpha = 0.5f;
  GeometryOptions geometry;
  // A figure (true proportions, outlines, legend) rather than one pixel per voxel.
  bool figure = false;
  FigureOptions look;
};

// The options' text until checked.
struct LookTexts {
  ReadTexts read;
  GeometryTexts geometry;
  Text slice, axis, lower, upper, center, width, opacity, key, alpha, lut, scale, outlineWidth;
  bool outline = false, fill = false, legend = false, volumes = false, smooth = false, colorbar = false;
};
// `mosaic`: no --slice, no overlay.
void AddLookOptions(CLI::App* command, LookOptions* options, LookTexts* texts, bool mosaic);
void ParseLookOptions(const LookTexts& texts, const GlobalOptions& global, LookOptions* options);

// The label map of a figure, aligned with the image, with its colour table and, for a
// legend with volumes, each label's volume.
struct FigureSet {
  std::optional<Image> map;
  LabelTable table;
  FigureLabels labels;  // points into map and table
  std::optional<std::map<int64_t, double>> volumes;
};
std::unique_ptr<FigureSet> LoadFigureLabels(const LookOptions& o, const Image& image);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_COMMANDS_LOOK_H
