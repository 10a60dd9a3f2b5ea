// cli.cc -- the quorvel command line (CLI11 is kept to this one file: it compiles slowly).
#include <CLI/CLI.hpp>

#include <cstdio>

#include "commands.h"
#include "tool_error.h"

int main(int argc, char** argv) {
  using namespace quorvel_tool;
  CLI::App app{"quorvel: render, edit and measure NIfTI label volumes with the Quorvel library.\n"
               "Exit codes: 0 success, 2 bad command line, 3 unreadable input, 4 unsupported data,\n"
               "5 inputs that do not fit together (dimensions, slice, colour), 6 output not written."};
  app.require_subcommand(1);

  std::string infoImage;
  auto* info = app.add_subcommand("info", "Dimensions, datatype, voxel size, scaling of an image");
  info->add_option("image", infoImage, "NIfTI image (.nii, .nii.gz)")->required();

  RenderOptions render;
  auto* renderCmd = app.add_subcommand("render", "Render a slice through a window, with label colours and an overlay");
  renderCmd->add_option("image", render.image, "NIfTI image")->required();
  renderCmd->add_option("--slice", render.slice, "Slice index (default: the middle one)");
  renderCmd->add_option("--axis", render.axis, "Axis across the slice: z (axial), y (coronal), x (sagittal)");
  auto* lower = renderCmd->add_option("--lower", render.lower, "Window lower bound (scaled units)");
  auto* upper = renderCmd->add_option("--upper", render.upper, "Window upper bound (scaled units)");
  auto* center = renderCmd->add_option("--center", render.center, "Window centre (scaled units)");
  auto* width = renderCmd->add_option("--width", render.width, "Window width (scaled units)");
  auto* preset = renderCmd->add_option("--preset", render.preset, "soft-tissue (400/40), lung (1500/-600), bone (1800/400), brain (80/40)");
  lower->needs(upper);
  upper->needs(lower);
  center->needs(width);
  width->needs(center);
  lower->excludes(center)->excludes(preset);
  center->excludes(preset);
  renderCmd->add_option("--labels", render.labels, "Label map on the same grid");
  renderCmd->add_option("--lut", render.lut, "Colour table: MRIcron .lut, ITK-SNAP or Slicer (default: a built-in palette)");
  renderCmd->add_option("--opacity", render.opacity, "Weight of the label colours");
  renderCmd->add_option("--overlay", render.overlay, "PNG overlay of the same size");
  renderCmd->add_option("--key", render.key, "Overlay key colour R,G,B (shows nothing)");
  renderCmd->add_option("--alpha", render.alpha, "Weight of the rendered image under the overlay");
  renderCmd->add_option("-o,--output", render.output, "Output PNG")->required();

  VolumeOptions volume;
  auto* volumeCmd = app.add_subcommand("volume", "Marked voxels, non-empty slices and volume of a mask");
  volumeCmd->add_option("mask", volume.mask, "NIfTI mask or label map")->required();
  volumeCmd->add_option("--label", volume.label, "Count only voxels of this label (default: every non-zero voxel)");
  volumeCmd->add_option("--variant", volume.variant, "simple or improved")->check(CLI::IsMember({"simple", "improved"}));
  volumeCmd->add_option("--format", volume.format, "text, json or csv")->check(CLI::IsMember({"text", "json", "csv"}));

  CaptureOptions capture;
  auto* captureCmd = app.add_subcommand("capture", "Painting in one colour on a PNG back to a mask");
  captureCmd->add_option("painted", capture.painted, "Painted PNG, as `render` draws the slice")->required();
  captureCmd->add_option("--color", capture.color, "Painted colour R,G,B")->required();
  captureCmd->add_option("--value", capture.value, "Label value to write (0-255)");
  captureCmd->add_option("--like", capture.like, "Reference image for the geometry")->required();
  captureCmd->add_option("--slice", capture.slice, "Slice index (default: the middle one)");
  captureCmd->add_option("--axis", capture.axis, "Axis across the slice: z, y or x");
  captureCmd->add_option("-o,--output", capture.output, "Output mask (.nii, .nii.gz)")->required();

  std::vector<std::string> mergeInputs, composeInputs;
  std::string mergeOutput, composeOutput, relabelInput, relabelOutput;
  int mergeValue = 1, relabelValue = 1;
  auto* merge = app.add_subcommand("merge", "Unite masks into one with a single label");
  merge->add_option("masks", mergeInputs, "Masks on one grid")->required();
  merge->add_option("--value", mergeValue, "Label of the union (0-255)");
  merge->add_option("-o,--output", mergeOutput, "Output mask")->required();
  auto* compose = app.add_subcommand("compose", "Compose label masks by priority (the first wins)");
  compose->add_option("masks", composeInputs, "Masks on one grid, highest priority first")->required();
  compose->add_option("-o,--output", composeOutput, "Output label map")->required();
  auto* relabel = app.add_subcommand("relabel", "Give every marked voxel one label");
  relabel->add_option("mask", relabelInput, "Mask")->required();
  relabel->add_option("--value", relabelValue, "New label (0-255)");
  relabel->add_option("-o,--output", relabelOutput, "Output mask")->required();

  std::string demoDirectory = "quorvel-demo";
  auto* demo = app.add_subcommand("demo", "The whole road on a synthetic phantom; writes PNGs and a summary");
  demo->add_option("-o,--output", demoDirectory, "Output directory");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? kOk : kUsage;
  }
  try {
    if (*info) return Info(infoImage);
    if (*renderCmd) return Render(render);
    if (*volumeCmd) return MeasureVolume(volume);
    if (*captureCmd) return Capture(capture);
    if (*merge) return Merge(mergeInputs, mergeValue, mergeOutput);
    if (*compose) return Compose(composeInputs, composeOutput);
    if (*relabel) return Relabel(relabelInput, relabelValue, relabelOutput);
    if (*demo) return Demo(demoDirectory);
  } catch (const ToolError& e) {
    std::fprintf(stderr, "quorvel: %s\n", e.what());
    return e.code();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvel: %s\n", e.what());
    return kUnreadable;
  }
  return kUsage;
}
