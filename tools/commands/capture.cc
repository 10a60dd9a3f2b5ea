// capture.cc -- `quorvel capture`: painting in one colour on a PNG of a slice back to mask
// bytes in the reference image's grid, through E_PixelDataToMaskData.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "commands/command.h"
#include "commands/common.h"
#include "commands/options.h"
#include "image/library_calls.h"
#include "image/view.h"
#include "io/image_io.h"

namespace quorvel_tool {
namespace {

// Turns paint on a picture of one slice into a label volume on the grid of a reference image.
// Registration binds the command line to a shared state, mostly as raw text; the returned function
// parses that text into these options and hands them to Capture. Capture marks the pixels of the
// chosen colour in a screen-sized buffer, then copies them to their voxels through the plane's
// index mapping. The plane and slice must be those the picture was drawn with, or the paint lands
// on other voxels.
struct CaptureOptions {
  std::string painted, like, output;
  ReadOptions read;
  uint32_t colour = 0;
  uint8_t value = 1;
  std::optional<int64_t> slice;
  std::optional<PlaneKind> plane;
};

int Capture(const CaptureOptions& o) {
  // Checked first, so an unusable output name fails before any input is read.
  const OutputKind kind = CheckOutputName(o.output, LabelMapKinds());
  const Image like = ReadImage(o.like, o.read.HeaderOnly());  // its geometry is all that is needed
  WarnNotes(like, kShowing | kCombining);
  // Without a plane option, the plane in which the image is stored is used.
  const View view = MakeView(like.geometry, o.plane.value_or(StoredPlane(like.geometry)), o.slice, like.path);
  // The mask takes one byte per voxel, so the voxel count can be compared directly with the limit
  // in bytes.
  if (like.Voxels() > o.read.maxBytes)
    throw ToolError(kUnsupported, o.like + ": a mask of " + like.geometry.DimensionsText() +
                                      " voxels needs more than the memory limit (--max-memory)");
  std::vector<std::string> warnings;
  const Picture painted = ReadPicture(o.painted, view.width, view.height, o.read.maxBytes, &warnings);
  Warn(warnings);
  std::vector<uint8_t> screen(size_t(view.width) * size_t(view.height), 0);
  CapturePixels(painted.bgr.data(), o.colour, screen.data(), o.value, view.width, view.height);
  // Starts as zero throughout, so voxels outside the painted plane stay background.
  std::vector<uint8_t> mask(like.Voxels(), 0);
  const Plane plane = PlaneOf(view, like.geometry, OwnLayout(like.geometry));
  size_t captured = 0;
  for (int64_t r = 0; r < plane.height; ++r)
    for (int64_t c = 0; c < plane.width; ++c) {
      const uint8_t b = screen[size_t(r) * size_t(plane.width) + size_t(c)];
      mask[size_t(plane.Index(c, r))] = b;
      // Capturing with value 0 therefore reports zero pixels.
      captured += b != 0;
    }
  const std::string written = WriteLabelMap(o.output, kind, like, mask.data());
  Tell("captured " + std::to_string(captured) + " pixels as " + std::to_string(o.value) + " into " + written);
  return kOk;
}

}  // namespace

Command RegisterCapture(CLI::App& app, const GlobalOptions& global) {
  struct State {
    CaptureOptions options;
    ReadTexts read;
    Text colour, value, slice, axis;
  };
  // CLI11 keeps references to these fields and fills them during parsing, after this function has
  // returned. The returned function holds a share of the state, which keeps it alive at a fixed
  // address.
  auto s = std::make_shared<State>();
  CaptureOptions& o = s->options;
  CLI::App* c = app.add_subcommand("capture", "Painting in one colour on a PNG back to a mask");
  c->add_option("painted", o.painted, "Painted PNG of a slice, as `render` draws it")->required()->type_name("PNG");
  AddText(c, &s->colour, "--color", "Painted colour", "R,G,B")->required();
  AddText(c, &s->value, "--value", "Label value to write, 0 to 255 (default 1)", "V");
  c->add_option("--like", o.like, "Reference image for the geometry")->required()->type_name("IMAGE");
  AddText(c, &s->slice, "--slice", "Slice index in its plane (default: the middle one)", "K");
  AddText(c, &s->axis, "--axis", "Plane: axial, coronal or sagittal (z, y, x), as `render` drew it", "PLANE");
  c->add_option("-o,--output", o.output, "Output mask (.nii, .nii.gz, or .dcm on a DICOM series)")
      ->required()
      ->type_name("MASK");
  AddSeriesOptions(c, &s->read);
  // The state is captured by value as a shared pointer, but global by reference, so global must
  // outlive the command. Its values are read at run time, once parsing has set them.
  return {c, [s, &global] {
            CaptureOptions& o = s->options;
            o.read = ParseReadOptions(s->read, global);
            o.colour = ParseColour("--color", s->colour.value);
            // The range passed here makes the narrowing cast lossless. If the option is absent,
            // the default of 1 stays.
            if (s->value.given()) o.value = uint8_t(ParseInteger("--value", s->value.value, 0, 255));
            if (s->slice.given()) o.slice = ParseInteger("--slice", s->slice.value, 0, INT64_MAX);
            if (s->axis.given()) o.plane = ParsePlaneOption("--axis", s->axis.value);
            return Capture(o);
          }};
}

}  // namespace quorvel_tool
