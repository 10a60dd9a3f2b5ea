// window.h -- grey windows: the named presets (one table for every command and the viewer)
// and the choice among an explicit window, a preset, the file's own and a plane's range.
#ifndef QUORVEL_TOOLS_IMAGE_WINDOW_H
#define QUORVEL_TOOLS_IMAGE_WINDOW_H

#include <optional>
#include <string>
#include <vector>

#include "image/image.h"
#include "image/view.h"

namespace quorvel_tool {

struct Preset {
  const char* name;
  double width, center;  // scaled units (HU)
};
const std::vector<Preset>& Presets();
std::string PresetNames();  // "soft-tissue (400/40), lung (1500/-600), ..."

// What a command line asks of the window: bounds, centre and width, a preset, or nothing.
struct WindowRequest {
  std::optional<double> lower, upper, center, width;
  std::string preset;
};

// The window in the image's scaled units: as asked; else the window the file suggests
// (a DICOM series' Window Center/Width); else the range of `plane`.
Window ChooseWindow(const WindowRequest& request, const Image& image, const Plane& plane);

}  // namespace quorvel_tool

#endif  // QUORVEL_TOOLS_IMAGE_WINDOW_H
