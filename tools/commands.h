// commands.h -- the quorvel tool's subcommands over the public Quorvel API; cli.cc parses
// and checks the options into these structures.
#ifndef QUORVEL_TOOLS_COMMANDS_H
#define QUORVEL_TOOLS_COMMANDS_H

#include <array>
#include <map>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "figure.h"
#include "geometry.h"
#include "table.h"

namespace quorvel_tool {

struct RenderOptions {
  std::string image, labels, lut, overlay, output;
  int64_t volume = 0;
  std::optional<int64_t> slice;  // default: the middle one
  char axis = 'z';
  std::optional<double> lower, upper, center, width;
  std::string preset;
  float opacity = 0.4f;
  uint32_t key = 0xFF00FF;
  float alpha = 0.5f;
  GeometryOptions geometry;
  // A figure (true proportions, outlines, legend) rather than one pixel per voxel.
  bool figure = false;
  FigureOptions look;
};

struct MosaicOptions {
  RenderOptions render;  // image, labels, window, figure options, output
  std::string slices;    // A:B:STEP
  std::optional<int64_t> count, columns;
};

struct VolumeOptions {
  std::vector<std::string> masks;
  std::optional<int64_t> label;  // default: every marked voxel
  bool allLabels = false;
  std::string lut;  // names for --all-labels
  bool improved = true;
  Format format = Format::kText;
  std::optional<double> threshold;
  int64_t volume = 0;
  std::optional<std::array<double, 3>> voxelSize;
};

struct CaptureOptions {
  std::string painted, like, output;
  uint32_t colour = 0;
  uint8_t value = 1;
  std::optional<int64_t> slice;
  char axis = 'z';
};

struct MaskOptions {
  std::vector<std::string> inputs;
  std::string output;
  uint8_t value = 1;
  std::optional<double> threshold;
  GeometryOptions geometry;
};

struct ViewOptions {
  std::string image, labels, lut, mask;
  GeometryOptions geometry;
  int port = 0;  // 0: a free one
  bool open = false;
};

int Info(const std::string& image);
int Render(const RenderOptions& options);
int Mosaic(const MosaicOptions& options);

// Each label's volume in mL (improved variant), for legends.
std::map<int64_t, double> LabelVolumesMl(const Image& labels);

// The window of `render` and `mosaic`: explicit, centre and width, a preset, or the range
// of the plane given.
void ChooseWindow(const RenderOptions& o, const Image& image, const Plane& plane, double* lower, double* upper);

// The label map of a figure, aligned with the image, with its colour table and, for a
// legend with volumes, each label's volume.
struct FigureSet {
  std::optional<Image> map;
  LabelTable table;
  FigureLabels labels;  // points into map and table
  std::optional<std::map<int64_t, double>> volumes;
};
std::unique_ptr<FigureSet> LoadFigureLabels(const RenderOptions& o, const Image& image);

// The largest scale (pixels per mm) that keeps `columns` tiles of the view, with their
// margins, within 2048 pixels in all.
double DefaultScale(const View& view, const Geometry& g, int64_t columns);
int MeasureVolume(const VolumeOptions& options);
int Capture(const CaptureOptions& options);
int Merge(const MaskOptions& options);
int Compose(const MaskOptions& options);
int Relabel(const MaskOptions& options);
int Demo(const std::string& directory);
int Serve(const ViewOptions& options);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_COMMANDS_H
