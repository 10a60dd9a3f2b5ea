// commands.h -- the quorvel tool's subcommands, over the public Quorvel API.
#ifndef QUORVEL_TOOLS_COMMANDS_H
#define QUORVEL_TOOLS_COMMANDS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel_tool {

struct RenderOptions {
  std::string image, labels, lut, overlay, output;
  int64_t slice = -1;  // -1: the middle slice
  char axis = 'z';
  std::optional<double> lower, upper, center, width;
  std::string preset;
  float opacity = 0.4f;
  std::string key = "255,0,255";
  float alpha = 0.5f;
};

struct VolumeOptions {
  std::string mask;
  std::optional<int64_t> label;
  std::string variant = "simple", format = "text";
};

struct CaptureOptions {
  std::string painted, color, like, output;
  int value = 1;
  int64_t slice = -1;
  char axis = 'z';
};

int Info(const std::string& image);
int Render(const RenderOptions& options);
int MeasureVolume(const VolumeOptions& options);
int Capture(const CaptureOptions& options);
int Merge(const std::vector<std::string>& inputs, int value, const std::string& output);
int Compose(const std::vector<std::string>& inputs, const std::string& output);
int Relabel(const std::string& input, int value, const std::string& output);
int Demo(const std::string& directory);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_COMMANDS_H
