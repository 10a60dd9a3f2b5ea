// cli.cc -- the quorvel command line (CLI11 is kept to this one file: it compiles slowly).
// Option values arrive as text and are checked by options.cc, so that an empty or
// out-of-range value is a usage error naming the option, never a silent default.
#include <CLI/CLI.hpp>
#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "dicom_io.h"
#include "image.h"
#include "options.h"
#include "quorvel.h"
#include "tool_error.h"

namespace {

using namespace quorvel_tool;

constexpr const char* kCommands[] = {"info",  "render",  "mosaic",  "volume", "labels", "capture",
                                     "merge", "compose", "relabel", "demo",   "view"};

// The library's version, from the file name of the module this process loaded.
std::string LibraryVersion() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&E_MakePixelData), &info) == 0 || !info.dli_fname) return "unknown";
  char resolved[PATH_MAX];
  const std::string path = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
  const size_t at = path.find(".so.");
  return (at == std::string::npos ? std::string("unknown") : path.substr(at + 4)) + " (" + path + ")";
}

// Text options are kept as text until checked.
struct Text {
  std::string value;
  CLI::Option* option = nullptr;
  bool given() const { return option && option->count() > 0; }
};

Text* Add(CLI::App* app, Text* text, const std::string& name, const std::string& help) {
  text->option = app->add_option(name, text->value, help);
  return text;
}

void Requires(const Text& option, const std::string& name, bool present, const std::string& other) {
  if (option.given() && !present) throw ToolError(kUsage, name + " needs " + other);
}

}  // namespace

int main(int argc, char** argv) {
  InstallOutputSignalHandlers();
  CLI::App app{"quorvel: render, edit and measure NIfTI label volumes with the Quorvel library.\n"
               "Exit codes: 0 success, 2 bad command line, 3 unreadable input, 4 unsupported data,\n"
               "5 inputs that do not fit together (grids, dimensions, slice, volume), 6 output not written."};
  app.require_subcommand(1);
  app.fallthrough();  // --max-memory may follow the command
  bool version = false;
  app.add_flag("--version", version, "Print the tool's and the library's versions");
  Text maxMemory;
  Add(&app, &maxMemory, "--max-memory", "Largest voxel data one image may claim (default: half of physical memory)");

  // Options shared by the commands that take them.
  struct Shared {
    Text volume, tolerance, threshold, series;
    bool ignoreGeometry = false, strict = false;
  };
  // Which series of a DICOM input, and whether uneven slice spacing or a tilt is an error.
  const auto addSeries = [](CLI::App* c, Shared* s) {
    Add(c, &s->series, "--series", "N or UID: the series of a DICOM directory to read (`quorvel info DIR` lists them)");
    c->add_flag("--strict", s->strict, "Refuse a DICOM series whose slice spacing varies or whose slices are tilted");
  };
  const auto addVolume = [addSeries](CLI::App* c, Shared* s) {
    Add(c, &s->volume, "--volume", "Which 3-D volume of a 4-D image (default 0)");
    addSeries(c, s);
  };
  const auto addGeometry = [](CLI::App* c, Shared* s) {
    Add(c, &s->tolerance, "--geometry-tolerance", "T[,R]: grids match within T of a voxel (1e-3) and R in rotation (1e-4)");
    c->add_flag("--ignore-geometry", s->ignoreGeometry, "Pair voxels by index where grids differ (a warning)");
  };

  std::string infoImage;
  Shared infoShared;
  auto* info = app.add_subcommand("info", "Dimensions, datatype, voxel size, scaling and orientation of an image");
  info->add_option("image", infoImage, "NIfTI image (.nii, .nii.gz, .hdr), or DICOM directory, DICOMDIR or file")->required();
  addSeries(info, &infoShared);

  const auto shared = [](const Shared& s, int64_t* volumeIndex, std::optional<double>* threshold,
                         GeometryOptions* geometry) {
    SelectDicomSeries(s.series.given() ? std::optional<std::string>(s.series.value) : std::nullopt, s.strict);
    if (volumeIndex && s.volume.given()) *volumeIndex = ParseInteger("--volume", s.volume.value, 0, INT64_MAX);
    if (threshold && s.threshold.given()) *threshold = ParseReal("--threshold", s.threshold.value, -1e300, 1e300);
    if (geometry) {
      if (s.tolerance.given()) ParseTolerance("--geometry-tolerance", s.tolerance.value, geometry);
      geometry->ignore = s.ignoreGeometry;
    }
  };

  // render and mosaic share the image, window, label and figure options.
  struct LookTexts {
    Shared shared;
    Text slice, axis, lower, upper, center, width, opacity, key, alpha, lut, scale, outlineWidth;
    bool outline = false, fill = false, legend = false, volumes = false, smooth = false, colorbar = false;
  };
  const auto addLook = [&](CLI::App* c, RenderOptions* r, LookTexts* t, bool mosaic) {
    c->add_option("image", r->image, "NIfTI image")->required();
    if (!mosaic) Add(c, &t->slice, "--slice", "Slice index (default: the middle one)");
    Add(c, &t->axis, "--axis", "Axis across the slice: z (axial, default), y (coronal), x (sagittal)");
    Add(c, &t->lower, "--lower", "Window lower bound (scaled units)");
    Add(c, &t->upper, "--upper", "Window upper bound (scaled units)");
    Add(c, &t->center, "--center", "Window centre (scaled units)");
    Add(c, &t->width, "--width", "Window width (scaled units)");
    auto* preset = c->add_option("--preset", r->preset, "soft-tissue (400/40), lung (1500/-600), bone (1800/400), brain (80/40)")
                       ->check(CLI::IsMember({"soft-tissue", "lung", "bone", "brain"}));
    t->lower.option->needs(t->upper.option);
    t->upper.option->needs(t->lower.option);
    t->center.option->needs(t->width.option);
    t->width.option->needs(t->center.option);
    t->lower.option->excludes(t->center.option)->excludes(preset);
    t->center.option->excludes(preset);
    c->add_option("--labels", r->labels, "Label map on the image's grid");
    Add(c, &t->lut, "--lut", "Colour table: MRIcron .lut, ITK-SNAP or Slicer (default: a built-in palette)");
    Add(c, &t->opacity, "--opacity", "Weight of the label colours, 0 to 1 (default 0.4)");
    if (!mosaic) {
      c->add_option("--overlay", r->overlay, "PNG overlay of the slice's size");
      Add(c, &t->key, "--key", "Overlay key colour R,G,B that shows nothing (default 255,0,255)");
      Add(c, &t->alpha, "--alpha", "Weight of the rendered image under the overlay, 0 to 1 (default 0.5)");
    }
    Add(c, &t->scale, "--scale", "Display pixels per mm, at true proportions (default: fit 2048 pixels)");
    c->add_flag("--outline", t->outline, "Draw each label's boundary instead of its area");
    Add(c, &t->outlineWidth, "--outline-width", "Outline width in display pixels (default 1)");
    c->add_flag("--fill", t->fill, "With --outline: fill the areas too");
    c->add_flag("--legend", t->legend, "A strip naming each label shown, with its colour");
    c->add_flag("--volumes", t->volumes, "With --legend: each label's volume in mL");
    c->add_flag("--smooth", t->smooth, "Resample the grey linearly (labels stay nearest)");
    c->add_flag("--colorbar", t->colorbar, "A bar of the window's greys with its bounds");
    c->add_option("-o,--output", r->output, "Output PNG")->required();
    addVolume(c, &t->shared);
    addGeometry(c, &t->shared);
  };
  // Checks what addLook took; `figure`: whether a figure option asks for a figure.
  const auto parseLook = [&](const LookTexts& t, RenderOptions* r) {
    shared(t.shared, &r->volume, nullptr, &r->geometry);
    if (t.slice.given()) r->slice = ParseInteger("--slice", t.slice.value, 0, INT64_MAX);
    if (t.axis.given()) r->axis = ParseAxis("--axis", t.axis.value);
    if (t.lower.given()) r->lower = ParseReal("--lower", t.lower.value, -1e300, 1e300);
    if (t.upper.given()) r->upper = ParseReal("--upper", t.upper.value, -1e300, 1e300);
    if (t.center.given()) r->center = ParseReal("--center", t.center.value, -1e300, 1e300);
    if (t.width.given()) r->width = ParseReal("--width", t.width.value, 0, 1e300);
    Requires(t.lut, "--lut", !r->labels.empty(), "--labels");
    Requires(t.opacity, "--opacity", !r->labels.empty(), "--labels");
    Requires(t.key, "--key", !r->overlay.empty(), "--overlay");
    Requires(t.alpha, "--alpha", !r->overlay.empty(), "--overlay");
    Requires(t.outlineWidth, "--outline-width", t.outline, "--outline");
    if (t.outline && r->labels.empty()) throw ToolError(kUsage, "--outline needs --labels");
    if (t.fill && !t.outline) throw ToolError(kUsage, "--fill needs --outline");
    if (t.volumes && !t.legend) throw ToolError(kUsage, "--volumes needs --legend");
    r->lut = t.lut.value;
    if (t.opacity.given()) r->opacity = float(ParseReal("--opacity", t.opacity.value, 0, 1));
    if (t.key.given()) r->key = ParseColour("--key", t.key.value);
    if (t.alpha.given()) r->alpha = float(ParseReal("--alpha", t.alpha.value, 0, 1));
    if (t.scale.given()) r->look.scale = ParseReal("--scale", t.scale.value, 0.01, 100);
    if (t.outlineWidth.given()) r->look.outlineWidth = int(ParseInteger("--outline-width", t.outlineWidth.value, 1, 50));
    r->look.outline = t.outline;
    r->look.fill = t.fill;
    r->look.legend = t.legend;
    r->look.volumes = t.volumes;
    r->look.smooth = t.smooth;
    r->look.colorbar = t.colorbar;
    r->figure = t.scale.given() || t.outline || t.legend || t.smooth || t.colorbar;
    if (r->figure && !r->overlay.empty()) throw ToolError(kUsage, "--overlay draws on plain renders only, not on figures");
  };

  RenderOptions render;
  LookTexts renderTexts;
  auto* renderCmd = app.add_subcommand("render", "Render a slice through a window, with label colours and an overlay");
  addLook(renderCmd, &render, &renderTexts, false);

  MosaicOptions mosaic;
  LookTexts mosaicTexts;
  Text count, columns;
  auto* mosaicCmd = app.add_subcommand("mosaic", "Tile slices at true proportions, with outlines, a legend and a colour bar");
  addLook(mosaicCmd, &mosaic.render, &mosaicTexts, true);
  mosaicCmd->add_option("--slices", mosaic.slices, "A:B[:STEP], B included (default: 12 over the labels' extent)");
  Add(mosaicCmd, &count, "--count", "How many slices, spread evenly (default 12)");
  Add(mosaicCmd, &columns, "--columns", "Tiles per row (default: up to 4)");
  count.option->excludes(mosaicCmd->get_option("--slices"));

  VolumeOptions volume;
  struct VolumeTexts {
    Shared shared;
    Text variant, format, voxelSize, lut;
  } volumeTexts[2];
  Text label;
  bool allLabels = false;
  auto* volumeCmd = app.add_subcommand("volume", "Marked voxels, non-empty slices and volume of masks or of every label");
  auto* labelsCmd = app.add_subcommand("labels", "Every label's voxels, slices and volume (volume --all-labels)");
  for (int k = 0; k < 2; ++k) {
    CLI::App* c = k == 0 ? volumeCmd : labelsCmd;
    VolumeTexts& t = volumeTexts[k];
    c->add_option("masks", volume.masks, "NIfTI masks or label maps (several: one table, read in parallel)")->required();
    Add(c, &t.variant, "--variant", "improved (default: per-slice areas summed in double) or simple");
    Add(c, &t.format, "--format", "text, json, csv or tsv");
    Add(c, &t.lut, "--lut", "Label names: MRIcron .lut (with its .txt), ITK-SNAP or Slicer table");
    Add(c, &t.voxelSize, "--voxel-size", "X,Y,Z in the header's units, where its own are unusable");
    Add(c, &t.shared.threshold, "--threshold", "Marked where the value is at least T (default: non-zero)");
    addVolume(c, &t.shared);
  }
  Add(volumeCmd, &label, "--label", "Count only voxels of this label (default: every non-zero voxel)");
  volumeCmd->add_flag("--all-labels", allLabels, "One row per label present, and a total");
  CaptureOptions capture;
  Shared captureShared;
  Text colour, captureValue, captureSlice, captureAxis;
  auto* captureCmd = app.add_subcommand("capture", "Painting in one colour on a PNG back to a mask");
  captureCmd->add_option("painted", capture.painted, "Painted PNG of a slice, as `render` draws it")->required();
  Add(captureCmd, &colour, "--color", "Painted colour R,G,B")->option->required();
  Add(captureCmd, &captureValue, "--value", "Label value to write, 0 to 255 (default 1)");
  captureCmd->add_option("--like", capture.like, "Reference image for the geometry")->required();
  Add(captureCmd, &captureSlice, "--slice", "Slice index (default: the middle one)");
  Add(captureCmd, &captureAxis, "--axis", "Axis across the slice: z, y or x");
  captureCmd->add_option("-o,--output", capture.output, "Output mask (.nii, .nii.gz)")->required();
  addSeries(captureCmd, &captureShared);

  MaskOptions merge, compose, relabel;
  Shared mergeShared, composeShared, relabelShared;
  Text mergeValue, relabelValue;
  auto* mergeCmd = app.add_subcommand("merge", "Unite masks into one with a single label");
  mergeCmd->add_option("masks", merge.inputs, "Masks on one grid")->required();
  Add(mergeCmd, &mergeValue, "--value", "Label of the union, 0 to 255 (default 1)");
  Add(mergeCmd, &mergeShared.threshold, "--threshold", "Marked where the value is at least T (default: non-zero)");
  mergeCmd->add_option("-o,--output", merge.output, "Output mask (.nii, .nii.gz)")->required();
  addGeometry(mergeCmd, &mergeShared);
  addSeries(mergeCmd, &mergeShared);
  auto* composeCmd = app.add_subcommand("compose", "Compose label masks by priority (the first wins)");
  composeCmd->add_option("masks", compose.inputs, "Masks on one grid, highest priority first")->required();
  composeCmd->add_option("-o,--output", compose.output, "Output label map (.nii, .nii.gz)")->required();
  addGeometry(composeCmd, &composeShared);
  addSeries(composeCmd, &composeShared);
  auto* relabelCmd = app.add_subcommand("relabel", "Give every marked voxel one label");
  relabelCmd->add_option("mask", relabel.inputs, "Mask")->required()->expected(1);
  Add(relabelCmd, &relabelValue, "--value", "New label, 0 to 255 (default 1)");
  Add(relabelCmd, &relabelShared.threshold, "--threshold", "Marked where the value is at least T (default: non-zero)");
  relabelCmd->add_option("-o,--output", relabel.output, "Output mask (.nii, .nii.gz)")->required();
  addSeries(relabelCmd, &relabelShared);

  ViewOptions viewOptions;
  Shared viewShared;
  Text viewPort, viewLut;
  auto* viewCmd = app.add_subcommand("view", "Serve a browser viewer: scroll, window, paint a mask, measure it, save it");
  viewCmd->add_option("image", viewOptions.image, "NIfTI image")->required();
  viewCmd->add_option("--labels", viewOptions.labels, "Atlas label map shown under the edit mask");
  Add(viewCmd, &viewLut, "--lut", "Colour table and names: MRIcron .lut, ITK-SNAP or Slicer");
  viewCmd->add_option("--mask", viewOptions.mask, "Edit mask to load and save (default: IMAGE_mask.nii.gz beside the image)");
  Add(viewCmd, &viewPort, "--port", "Port on 127.0.0.1 (default 0: a free one)");
  viewCmd->add_flag("--open", viewOptions.open, "Open the page in the desktop's browser");
  addGeometry(viewCmd, &viewShared);
  addSeries(viewCmd, &viewShared);

  std::string demoDirectory = "quorvel-demo";
  auto* demo = app.add_subcommand("demo", "The whole road on a synthetic phantom; writes PNGs and a summary");
  demo->add_option("-o,--output", demoDirectory, "Output directory");

  // An unknown command is named, rather than reported as a missing one.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--max-memory") {
      ++i;
      continue;
    }
    if (word.empty() || word[0] == '-') continue;
    if (std::find(std::begin(kCommands), std::end(kCommands), word) == std::end(kCommands)) {
      std::fprintf(stderr, "quorvel: unknown command '%s' (info, render, mosaic, volume, labels, capture, merge, compose, relabel, demo, view)\n",
                   word.c_str());
      return kUsage;
    }
    break;
  }
  if (argc == 2 && std::string(argv[1]) == "--version") version = true;
  if (version) {
    std::printf("quorvel %s\nlibrary %s\n", QUORVEL_TOOL_VERSION, LibraryVersion().c_str());
    return std::fflush(stdout) == 0 ? kOk : kUnwritable;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? kOk : kUsage;
  }

  int code = kUsage;
  try {
    if (maxMemory.given()) SetMemoryLimit(ParseByteSize("--max-memory", maxMemory.value));
    if (*info) {
      shared(infoShared, nullptr, nullptr, nullptr);
      code = Info(infoImage);
    } else if (*renderCmd) {
      parseLook(renderTexts, &render);
      code = Render(render);
    } else if (*mosaicCmd) {
      parseLook(mosaicTexts, &mosaic.render);
      mosaic.render.figure = true;
      if (count.given()) mosaic.count = ParseInteger("--count", count.value, 1, 1000);
      if (columns.given()) mosaic.columns = ParseInteger("--columns", columns.value, 1, 1000);
      code = Mosaic(mosaic);
    } else if (*volumeCmd || *labelsCmd) {
      const VolumeTexts& t = volumeTexts[*labelsCmd ? 1 : 0];
      shared(t.shared, &volume.volume, &volume.threshold, nullptr);
      volume.allLabels = allLabels || *labelsCmd;
      if (label.given()) volume.label = ParseInteger("--label", label.value, INT64_MIN / 2, INT64_MAX / 2);
      if (volume.label && volume.allLabels) throw ToolError(kUsage, "--label and --all-labels exclude each other");
      if (volume.label && volume.threshold) throw ToolError(kUsage, "--label and --threshold exclude each other");
      if (t.variant.given()) {
        if (t.variant.value != "simple" && t.variant.value != "improved")
          throw ToolError(kUsage, "--variant: '" + t.variant.value + "' is not simple or improved");
        volume.improved = t.variant.value == "improved";
      }
      if (t.format.given()) volume.format = ParseFormat(t.format.value);
      if (t.voxelSize.given()) volume.voxelSize = ParseVoxelSize("--voxel-size", t.voxelSize.value);
      Requires(t.lut, "--lut", volume.allLabels, "--all-labels");
      volume.lut = t.lut.value;
      code = MeasureVolume(volume);
    } else if (*captureCmd) {
      shared(captureShared, nullptr, nullptr, nullptr);
      capture.colour = ParseColour("--color", colour.value);
      if (captureValue.given()) capture.value = uint8_t(ParseInteger("--value", captureValue.value, 0, 255));
      if (captureSlice.given()) capture.slice = ParseInteger("--slice", captureSlice.value, 0, INT64_MAX);
      if (captureAxis.given()) capture.axis = ParseAxis("--axis", captureAxis.value);
      code = Capture(capture);
    } else if (*mergeCmd) {
      shared(mergeShared, nullptr, &merge.threshold, &merge.geometry);
      if (mergeValue.given()) merge.value = uint8_t(ParseInteger("--value", mergeValue.value, 0, 255));
      code = Merge(merge);
    } else if (*composeCmd) {
      shared(composeShared, nullptr, nullptr, &compose.geometry);
      code = Compose(compose);
    } else if (*relabelCmd) {
      shared(relabelShared, nullptr, &relabel.threshold, nullptr);
      if (relabelValue.given()) relabel.value = uint8_t(ParseInteger("--value", relabelValue.value, 0, 255));
      code = Relabel(relabel);
    } else if (*viewCmd) {
      shared(viewShared, nullptr, nullptr, &viewOptions.geometry);
      if (viewPort.given()) viewOptions.port = int(ParseInteger("--port", viewPort.value, 0, 65535));
      Requires(viewLut, "--lut", !viewOptions.labels.empty(), "--labels");
      viewOptions.lut = viewLut.value;
      code = Serve(viewOptions);
    } else if (*demo) {
      code = Demo(demoDirectory);
    }
  } catch (const ToolError& e) {
    std::fprintf(stderr, "quorvel: %s\n", e.what());
    return e.code();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "quorvel: out of memory\n");
    return kUnsupported;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvel: %s\n", e.what());
    return kUnreadable;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "quorvel: cannot write the standard output\n");
    return kUnwritable;
  }
  return code;
}
