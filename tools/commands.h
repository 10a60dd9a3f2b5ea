// commands.h -- the quorvel tool's subcommands over the public Quorvel API; cli.cc parses
// and checks the options into these structures.
#ifndef QUORVEL_TOOLS_COMMANDS_H
#define QUORVEL_TOOLS_COMMANDS_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
int MeasureVolume(const VolumeOptions& options);
int Capture(const CaptureOptions& options);
int Merge(const MaskOptions& options);
int Compose(const MaskOptions& options);
int Relabel(const MaskOptions& options);
int Demo(const std::string& directory);
int Serve(const ViewOptions& options);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_COMMANDS_H
