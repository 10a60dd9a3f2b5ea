// cmd_capture.cc -- `quorvel capture`: painting in one colour on a PNG of a slice back to
// mask bytes in the reference image's grid, through E_PixelDataToMaskData.
#include <cstdio>

#include "commands.h"
#include "library_calls.h"
#include "png_io.h"

namespace quorvel_tool {

int Capture(const CaptureOptions& o) {
  const OutputKind kind = CheckOutputName(o.output, {OutputKind::kNifti, OutputKind::kNiftiGz});
  const Image like = ReadImage(o.like, {false, 0});  // its geometry is all that is needed
  const View view = MakeView(like, o.axis, o.slice);
  if (like.Voxels() > MemoryLimit())
    throw ToolError(kUnsupported, o.like + ": a mask of " + like.geometry.DimensionsText() +
                                      " voxels needs more than the memory limit (--max-memory)");
  const Picture painted = ReadPng(o.painted, view.width, view.height);
  std::vector<uint8_t> screen(size_t(view.width) * size_t(view.height), 0);
  CapturePixels(painted.bgr.data(), o.colour, screen.data(), o.value, view.width, view.height);
  std::vector<uint8_t> mask(like.Voxels(), 0);
  const Plane plane = PlaneOf(view, like.geometry, OwnLayout(like.geometry));
  size_t captured = 0;
  for (int64_t r = 0; r < plane.height; ++r)
    for (int64_t c = 0; c < plane.width; ++c) {
      const uint8_t b = screen[size_t(r) * size_t(plane.width) + size_t(c)];
      mask[size_t(plane.Index(c, r))] = b;
      captured += b != 0;
    }
  WriteLabelImage(o.output, kind, like, mask.data());
  std::printf("captured %zu pixels as %d into %s\n", captured, o.value, o.output.c_str());
  return kOk;
}

}  // namespace quorvel_tool
